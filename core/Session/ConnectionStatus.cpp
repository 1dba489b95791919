/*
 * Turns a connection status into the sentence shown for it. connectionStatusText gets a
 * string-table key for the code from keyOf, has the caller's `translate` look it up and puts the
 * arguments in place. connectionStatusFixedText takes the same path, with a table picked by the
 * code instead of by the caller.
 */
#include "Session/ConnectionStatus.h"

#include "Localization/L10n.h"

namespace zr {

namespace {

using Code = ConnectionStatusCode;

// An empty key means there is no table sentence: `none` shows nothing, and connectionStatusText
// deals with `failed` before it asks for a key.
std::string_view keyOf(Code code)
{
    switch (code) {
    case Code::connectingDirect:
        return "conn.connecting_direct";
    case Code::connectingRelay:
        return "conn.connecting_relay";
    case Code::openingTunnel:
        return "conn.opening_tunnel";
    case Code::awaitingApproval:
        return "conn.awaiting_approval";
    case Code::authenticating:
        return "conn.authenticating";
    case Code::connected:
        return "status.connected";
    case Code::reconnecting:
        return "conn.reconnecting";
    case Code::gaveUp:
        return "conn.gave_up";
    case Code::networkRestored:
        return "conn.network_restored";
    case Code::none:
    case Code::failed:
        break;
    }
    return {};
}

} // namespace

std::string connectionStatusText(
    const ConnectionStatus& status, const std::function<std::string(std::string_view key)>& translate)
{
    // A failure without arguments gives an empty string, since front() needs an element.
    if (status.code == Code::failed) {
        return status.arguments.empty() ? std::string() : status.arguments.front();
    }
    const auto key = keyOf(status.code);
    return key.empty() ? std::string() : withArguments(translate(key), status.arguments);
}

std::string connectionStatusFixedText(const ConnectionStatus& status)
{
    const bool vietnamese
        = status.code == Code::reconnecting || status.code == Code::gaveUp || status.code == Code::networkRestored;
    const auto table = vietnamese ? vietnameseStrings() : englishStrings();
    return connectionStatusText(status, [table](std::string_view key) { return std::string(textIn(table, key)); });
}

} // namespace zr
