#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Models/DeviceModels.h"

namespace zr {

// A host text a direct connection may use: not blank once trimmed, and nothing but ASCII
// without white space. The text itself is used as given, untrimmed.
bool isValidHostText(std::string_view host);

// A direct attempt, with the relay as fall-back when the target is a device known by ID or
// alias and the relay is on. The other addresses of the device are tried first, in order,
// each as the host is.
struct ControllerDirectAttempt {
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> fallbackRelayTarget;
    std::vector<std::string> fallbackHosts;
    bool operator==(const ControllerDirectAttempt&) const = default;
};

struct ControllerRelayAttempt {
    std::string targetDeviceID;
    bool operator==(const ControllerRelayAttempt&) const = default;
};

// What a controller's connect turns its input into, and what is remembered for reconnecting.
struct ControllerTarget {
    using Direct = ControllerDirectAttempt;
    using Relay = ControllerRelayAttempt;

    std::variant<Direct, Relay> attempt;
    std::optional<std::string> lastTargetDeviceID;
    std::optional<std::string> lastDirectHost;
    std::optional<std::uint16_t> lastDirectPort;
    std::vector<std::string> lastFallbackHosts; // tried after lastDirectHost

    bool operator==(const ControllerTarget&) const = default;
};

struct ControllerTargetInput {
    std::string_view targetInput;
    std::optional<std::string> directHost;
    std::optional<std::uint16_t> directPort;
    // Settings and saved devices at the time of the connect.
    std::uint16_t directListenPort = 49810;
    bool relayEnabled = true;
    // Where the local network found the device the target names: the addresses its browse
    // resolved on the interfaces it was seen on.
    std::vector<std::string> foundAddresses;
};

// In order: a given valid address, a typed "host:port" (never for a text that starts like a
// device ID), a saved device's valid address, the device's found addresses, an IP literal or a
// dotted host name no saved device goes by (on the listening port, no relay), else the relay
// (device IDs and aliases). Nothing for a blank target. A device's found addresses are tried
// before its given or saved one: a host on several networks may give an address on another.
std::optional<ControllerTarget> resolveControllerTarget(
    const ControllerTargetInput& input, const std::vector<RemoteDevice>& savedDevices);

// A target that has a device ID's form ("ZN-" and three groups of three digits); a host
// alias or a typed address is none.
bool isDeviceIDTarget(std::string_view target);

} // namespace zr
