/*
 * Converts relay packets to and from JSON, builds the ones the client sends, and turns the relay's
 * answers into a grant or a refusal. One struct serves all actions, so each builder fills only the
 * fields its action needs and the rest stay out of the JSON. A controller's requestConnect is
 * answered by a packet for connectOutcome, while a host learns of a tunnel through incomingTunnel.
 * Either grant supplies the arguments of joinTunnel, whose answer goes to tunnelRefusal.
 */
#include "Models/RelayControlPacket.h"

#include "Support/Text.h"

namespace zr {

using json::Json;
using json::ObjectReader;
using json::ObjectWriter;

// The designators must follow the order in which the header declares the fields, or this does not
// compile. A new field needs a line here and in toJson; if one is forgotten, the value is silently
// dropped in that direction.
RelayControlPacket RelayControlPacket::fromJson(const Json& value)
{
    const ObjectReader in(value);
    return RelayControlPacket{
        .action = in.required<std::string>("action"),
        .deviceID = in.optional<std::string>("deviceID"),
        .targetDeviceID = in.optional<std::string>("targetDeviceID"),
        .deviceName = in.optional<std::string>("deviceName"),
        .hostAlias = in.optional<std::string>("hostAlias"),
        .osVersion = in.optional<std::string>("osVersion"),
        .publicKeyBase64 = in.optional<std::string>("publicKeyBase64"),
        .tunnelID = in.optional<std::string>("tunnelID"),
        .sessionToken = in.optional<std::string>("sessionToken"),
        .role = in.optional<std::string>("role"),
        .ok = in.optional<bool>("ok"),
        .error = in.optional<std::string>("error"),
        .online = in.optional<bool>("online"),
        .expiresAt = in.optional<double>("expiresAt"),
    };
}

Json RelayControlPacket::toJson() const
{
    // Absent fields need no checks here: heartbeat("A1") comes out as just
    // {"action":"heartbeat","deviceID":"A1"}.
    return ObjectWriter()
        .field("action", action)
        .field("deviceID", deviceID)
        .field("targetDeviceID", targetDeviceID)
        .field("deviceName", deviceName)
        .field("hostAlias", hostAlias)
        .field("osVersion", osVersion)
        .field("publicKeyBase64", publicKeyBase64)
        .field("tunnelID", tunnelID)
        .field("sessionToken", sessionToken)
        .field("role", role)
        .field("ok", ok)
        .field("error", error)
        .field("online", online)
        .field("expiresAt", expiresAt)
        .take();
}

RelayControlPacket RelayControlPacket::registration(std::string deviceID, std::string deviceName,
    std::string_view hostAlias, std::string osVersion, std::string publicKeyBase64)
{
    // Only ASCII letters change case: "  My-Mac\n" becomes "my-mac", while an accented capital
    // stays as it is.
    auto alias = asciiLowercased(trimmedWhitespaceAndNewlines(hostAlias));
    // The emptiness test is evaluated before the alias is moved from, so a blank alias becomes an
    // absent key and not an empty string.
    return RelayControlPacket{
        .action = std::string(registerAction),
        .deviceID = std::move(deviceID),
        .deviceName = std::move(deviceName),
        .hostAlias = alias.empty() ? std::nullopt : std::optional(std::move(alias)),
        .osVersion = std::move(osVersion),
        .publicKeyBase64 = std::move(publicKeyBase64),
    };
}

RelayControlPacket RelayControlPacket::heartbeat(std::string deviceID)
{
    return RelayControlPacket{.action = std::string(heartbeatAction), .deviceID = std::move(deviceID)};
}

// Applying this twice gives the same text as once. Note the opposite case to registration: an
// alias registered as "my-mac" is requested as "MY-MAC", so the two match only when case is
// ignored.
std::string RelayControlPacket::normalizedTarget(std::string_view target)
{
    return asciiUppercased(trimmedWhitespaceAndNewlines(target));
}

// Unlike the alias in registration, a blank target is not dropped: it is sent as an empty string.
RelayControlPacket RelayControlPacket::requestConnect(std::string deviceID, std::string_view target)
{
    return RelayControlPacket{
        .action = std::string(requestConnectAction),
        .deviceID = std::move(deviceID),
        .targetDeviceID = normalizedTarget(target),
    };
}

RelayControlPacket RelayControlPacket::joinTunnel(
    std::string deviceID, std::string tunnelID, std::string sessionToken, std::string_view role)
{
    return RelayControlPacket{
        .action = std::string(joinTunnelAction),
        .deviceID = std::move(deviceID),
        .tunnelID = std::move(tunnelID),
        .sessionToken = std::move(sessionToken),
        .role = std::string(role),
    };
}

// Neither this nor the two readers below look at `action`, so the caller must pick the right one
// by action first. A heartbeat packet, for instance, would read here as "Target offline".
std::variant<RelayControlPacket::TunnelGrant, RelayControlPacket::Refusal> RelayControlPacket::connectOutcome() const
{
    // Comparing with true treats a missing `ok` like false. A plain if (ok) would only test
    // presence and let an explicit false through.
    if (ok != true) {
        // The fixed text replaces only an absent error; an empty one from the relay is kept.
        return Refusal{error.value_or(std::string(targetOfflineText))};
    }
    // Tests presence only, so empty strings still count as credentials.
    if (!tunnelID || !sessionToken) {
        return Refusal{std::string(missingCredentialsText)};
    }
    return TunnelGrant{*tunnelID, *sessionToken};
}

std::optional<RelayControlPacket::TunnelGrant> RelayControlPacket::incomingTunnel() const
{
    // `ok` plays no part here; the two credentials alone decide.
    if (!tunnelID || !sessionToken) {
        return std::nullopt;
    }
    return TunnelGrant{*tunnelID, *sessionToken};
}

std::optional<RelayControlPacket::Refusal> RelayControlPacket::tunnelRefusal() const
{
    // Silence is not admission: a packet without `ok` yields a refusal, just as false does.
    if (ok == true) {
        return std::nullopt;
    }
    return Refusal{error.value_or(std::string(tunnelJoinFailedText))};
}

} // namespace zr
