#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zr {

// What the controller's connection is doing, as a code with the values its sentence shows,
// so that the interface can say it in the language the user chose.
enum class ConnectionStatusCode {
    none, // nothing under way: no sentence
    connectingDirect, // host, port
    connectingRelay, // relay host
    openingTunnel,
    awaitingApproval, // host name, SAS code
    authenticating, // host name
    connected,
    reconnecting, // attempt, attempt limit
    gaveUp, // attempt limit
    networkRestored,
    failed, // the reason, shown as given
};

struct ConnectionStatus {
    ConnectionStatusCode code = ConnectionStatusCode::none;
    std::vector<std::string> arguments;

    bool operator==(const ConnectionStatus&) const = default;
};

// The status's sentence from a look-up of string-table keys: the text of the code's key with
// its arguments in place. A failure reads as its reason.
std::string connectionStatusText(
    const ConnectionStatus& status, const std::function<std::string(std::string_view key)>& translate);

// The engine's own line for the status, as it has always read (the automatic reconnection's
// sentences in Vietnamese, the others in English), whatever the interface's language.
std::string connectionStatusFixedText(const ConnectionStatus& status);

} // namespace zr
