#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zr {

// One IPv4 address of a network interface, as the system lists them.
struct InterfaceAddress {
    std::string interfaceName;
    std::string address; // dotted decimal
    bool up = false;
    bool running = false;
    bool loopback = false;
};

// This machine's IPv4 address on the local network: the address of the interface that
// carries the default route; without a usable one, the last usable address listed. Usable
// means up, running, not loopback, and not on an interface of containers, virtual machines,
// bridges or tunnels (docker*, veth*, br-*, virbr*, tun*), whose addresses the local network
// cannot reach. None when no address is usable.
std::optional<std::string> chooseLocalIPv4Address(
    std::span<const InterfaceAddress> addresses, const std::optional<std::string>& defaultRouteInterface);

// Whether an interface of this name belongs to containers, virtual machines, bridges or tunnels.
bool isVirtualInterfaceName(std::string_view name);

// The interface of the IPv4 default route with the lowest metric, read from the text of
// /proc/net/route; none when there is no such route or the text is not understood.
std::optional<std::string> defaultRouteInterface(std::string_view procNetRoute);

// The system's interfaces (getifaddrs) and routing table, through the rule above.
std::optional<std::string> localIPv4Address();

} // namespace zr
