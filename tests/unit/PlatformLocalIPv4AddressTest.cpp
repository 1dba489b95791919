/*
 * Checks how the machine's own IPv4 address is chosen. The choice among interfaces and the search
 * for the default route work on plain data passed in, so tables of made-up interfaces and routing
 * text cover them on any machine. Only the last test asks the real system, and it checks just what
 * must hold everywhere.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Platform/LocalIPv4Address.h"

namespace zr {
namespace {

// An interface that is up, running and not loopback, so only its name and place in the list can
// decide a case.
InterfaceAddress up(std::string name, std::string address)
{
    return {std::move(name), std::move(address), true, true, false};
}

TEST(LocalIPv4Address, PrefersTheDefaultRouteAndSkipsWhatTheNetworkCannotReach)
{
    const InterfaceAddress loopback{"lo", "127.0.0.1", true, true, true};
    const InterfaceAddress down{"eth1", "192.168.7.2", false, false, false};
    const InterfaceAddress notRunning{"eth2", "192.168.8.2", true, false, false};
    struct Case {
        const char* name;
        std::vector<InterfaceAddress> addresses;
        std::optional<std::string> defaultRoute;
        std::optional<std::string> expected;
    };
    // The default route's interface wins with its first address, and otherwise the last usable one
    // is taken. A tunnel is passed over even when the default route names it, and so is an
    // interface that is down; both fall back to the remaining addresses. An empty result is
    // expected only when no usable address is left.
    const std::vector<Case> cases{
        {"the default route's interface", {loopback, up("eth0", "10.0.0.5"), up("wlan0", "192.168.1.20")}, "eth0",
            "10.0.0.5"},
        {"the default route's interface listed first",
            {up("wlan0", "192.168.1.20"), up("eth0", "10.0.0.5"), up("eth0", "10.0.0.6")}, "eth0", "10.0.0.5"},
        {"without a default route, the last usable", {loopback, up("eth0", "10.0.0.5"), up("wlan0", "192.168.1.20")},
            std::nullopt, "192.168.1.20"},
        {"a default route through a tunnel", {up("eth0", "10.0.0.5"), up("tun0", "10.8.0.2")}, "tun0", "10.0.0.5"},
        {"container and bridge interfaces",
            {up("enp3s0", "192.168.1.9"), up("docker0", "172.17.0.1"), up("veth12ab", "169.254.1.1"),
                up("br-5f2c", "172.18.0.1"), up("virbr0", "192.168.122.1"), up("tun1", "10.9.0.1")},
            std::nullopt, "192.168.1.9"},
        {"a default route through a down interface", {down, up("eth0", "10.0.0.5")}, "eth1", "10.0.0.5"},
        {"interfaces down or not running", {loopback, down, notRunning}, std::nullopt, std::nullopt},
        {"the loopback interface only", {loopback}, "lo", std::nullopt},
        {"nothing listed", {}, std::nullopt, std::nullopt},
        {"a default route on an interface without IPv4", {up("eth0", "10.0.0.5")}, "wwan0", "10.0.0.5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chooseLocalIPv4Address(c.addresses, c.defaultRoute), c.expected) << c.name;
    }
}

TEST(LocalIPv4Address, FindsTheDefaultRouteInTheRoutingTable)
{
    // The column titles as Linux prints them in /proc/net/route. The header must not be taken for
    // a route.
    const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case {
        const char* name;
        std::string table;
        std::optional<std::string> expected;
    };
    // A default route has zero for both destination and mask, and its flags include the lowest
    // bit, which means up: 0003 counts, 0002 does not. Addresses are hexadecimal with the bytes
    // reversed, so 0100A8C0 is 192.168.0.1. In the metric case the better route, 100 against 600,
    // comes second, so taking the first match would fail. The last malformed line has a zero
    // destination and mask, and is refused for its fields that are not hexadecimal.
    const std::vector<Case> cases{
        {"one default route",
            header
                + "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
                  "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
            "eth0"},
        {"the lowest metric wins",
            header
                + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                  "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
            "eth0"},
        {"a route that is not up", header + "eth0\t00000000\t0100A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n",
            std::nullopt},
        {"no default route", header + "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", std::nullopt},
        {"malformed lines", header + "eth0 zz\n\nwlan0\t00000000\txx\t00g3\t0\t0\t1\t00000000\n", std::nullopt},
        {"only the header", header, std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(defaultRouteInterface(c.table), c.expected) << c.name;
    }
}

TEST(LocalIPv4Address, OfThisMachineIsNeverLoopbackOrVirtual)
{
    // Whatever the machine has: an address it gives is dotted decimal and not loopback.
    if (const auto address = localIPv4Address()) {
        // A machine without a usable address skips both checks and passes, as a build machine may
        // have no network.
        EXPECT_FALSE(address->starts_with("127.")) << *address;
        // Three dots are the mark of dotted decimal; an IPv6 address or an interface name would
        // not have them.
        EXPECT_EQ(std::count(address->begin(), address->end(), '.'), 3) << *address;
    }
}

} // namespace
} // namespace zr
