#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Support/Json.h"

namespace zr {

// One message of the conversation with the relay server, carried as the JSON payload of a
// relayControl frame on the control connection or at the start of a tunnel connection.
//
// JSON: `action` is always written and must be a string when read; every other key is left
// out when absent and may be missing or null when read; a value of the wrong type makes the
// whole packet unreadable; unknown keys are ignored.
struct RelayControlPacket {
    // The actions the client sends and reads. The relay may send others; they are read
    // like any packet and ignored by whoever does not know them.
    static constexpr std::string_view registerAction = "register";
    static constexpr std::string_view heartbeatAction = "heartbeat";
    static constexpr std::string_view requestConnectAction = "request_connect";
    static constexpr std::string_view connectResponseAction = "connect_response";
    static constexpr std::string_view incomingTunnelAction = "incoming_tunnel";
    static constexpr std::string_view joinTunnelAction = "join_tunnel";
    static constexpr std::string_view tunnelReadyAction = "tunnel_ready";

    static constexpr std::string_view hostRole = "host";
    static constexpr std::string_view controllerRole = "controller";

    std::string action;
    std::optional<std::string> deviceID;
    std::optional<std::string> targetDeviceID;
    std::optional<std::string> deviceName;
    std::optional<std::string> hostAlias;
    std::optional<std::string> osVersion;
    std::optional<std::string> publicKeyBase64;
    std::optional<std::string> tunnelID;
    std::optional<std::string> sessionToken;
    std::optional<std::string> role;
    std::optional<bool> ok;
    std::optional<std::string> error;
    std::optional<bool> online; // read when present, never used
    std::optional<double> expiresAt; // read when present, never used

    bool operator==(const RelayControlPacket&) const = default;

    static RelayControlPacket fromJson(const json::Json& value);
    json::Json toJson() const;

    // --- What the client sends.

    // The first packet on every control connection. The alias is trimmed and lower-cased,
    // and left out when nothing remains.
    static RelayControlPacket registration(std::string deviceID, std::string deviceName, std::string_view hostAlias,
        std::string osVersion, std::string publicKeyBase64);
    static RelayControlPacket heartbeat(std::string deviceID);
    // Asks for a tunnel to a device ID or host alias, sent trimmed and upper-cased.
    static RelayControlPacket requestConnect(std::string deviceID, std::string_view target);
    // The first packet on a tunnel connection; `role` is hostRole or controllerRole.
    static RelayControlPacket joinTunnel(
        std::string deviceID, std::string tunnelID, std::string sessionToken, std::string_view role);

    // The target as requestConnect sends it, which is also what the answer must name.
    static std::string normalizedTarget(std::string_view target);

    // --- What the client reads from the relay.

    // The credentials that admit a peer to one tunnel.
    struct TunnelGrant {
        std::string tunnelID;
        std::string sessionToken;
        bool operator==(const TunnelGrant&) const = default;
    };

    // A refusal, with the text to show.
    struct Refusal {
        std::string reason;
        bool operator==(const Refusal&) const = default;
    };

    static constexpr std::string_view targetOfflineText = "Target offline";
    static constexpr std::string_view missingCredentialsText = "Relay omitted tunnel credentials.";
    static constexpr std::string_view tunnelJoinFailedText = "Tunnel join failed";

    // A "connect_response": granted only when `ok` is true and both credentials are there;
    // otherwise refused with the relay's text or a fixed one.
    std::variant<TunnelGrant, Refusal> connectOutcome() const;
    // An "incoming_tunnel": the credentials, or nothing when either is missing.
    std::optional<TunnelGrant> incomingTunnel() const;
    // A "tunnel_ready": nothing when the peer is admitted, else the refusal.
    std::optional<Refusal> tunnelRefusal() const;
};

} // namespace zr
