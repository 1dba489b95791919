/*
 * Picks the IPv4 address under which other machines on the local network can reach this one.
 * localIPv4Address() gathers the input, the getifaddrs list and the text of /proc/net/route, and
 * passes it to two functions that make no system calls themselves: defaultRouteInterface() parses
 * the table, and chooseLocalIPv4Address() applies the choice to the addresses. No result is kept,
 * so a later call reads the system afresh.
 */
#include "Platform/LocalIPv4Address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

#include "Support/Error.h"
#include "Support/Log.h"

namespace zr {

namespace {
const Log localIPv4AddressLog("network");

bool usable(const InterfaceAddress& entry)
{
    return entry.up && entry.running && !entry.loopback && !isVirtualInterfaceName(entry.interfaceName);
}

// The whole text must be a number. from_chars stops at the first character that does not fit, so
// the comparison of end with the end of the text turns "0003x" into none rather than 3; a value
// beyond 32 bits is none too.
std::optional<std::uint32_t> hexNumber(const std::string& text)
{
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint32_t> decimalNumber(const std::string& text)
{
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

bool isVirtualInterfaceName(std::string_view name)
{
    // Compared with the start of the name: "br-12ab" counts as virtual, while "br0" does not,
    // because the prefix includes the hyphen.
    constexpr std::array prefixes{"docker", "veth", "br-", "virbr", "tun"};
    for (std::string_view prefix : prefixes) {
        if (name.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> chooseLocalIPv4Address(
    std::span<const InterfaceAddress> addresses, const std::optional<std::string>& defaultRouteInterface)
{
    std::optional<std::string> last;
    for (const auto& entry : addresses) {
        if (!usable(entry)) {
            continue;
        }
        if (defaultRouteInterface && entry.interfaceName == *defaultRouteInterface) {
            return entry.address;
        }
        // Overwritten on each usable entry, so the last one stands when no name matches. A
        // default-route interface that is itself not usable ends up here too.
        last = entry.address;
    }
    return last;
}

std::optional<std::string> defaultRouteInterface(std::string_view procNetRoute)
{
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT, numbers
    // in hexadecimal but for the counters and the metric; the first line names them.
    std::istringstream lines{std::string(procNetRoute)};
    std::string line;
    std::getline(lines, line);
    std::optional<std::string> best;
    std::uint32_t bestMetric = std::numeric_limits<std::uint32_t>::max();
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        const std::vector<std::string> columns{std::istream_iterator<std::string>(fields), {}};
        if (columns.size() < 8) {
            continue;
        }
        // A default route has destination and mask both zero. The row "eth0 00000000 0102A8C0 0003
        // 0 0 100 00000000" passes: flags 3 contain RTF_UP, and the metric is the decimal 100.
        const auto destination = hexNumber(columns[1]);
        const auto flags = hexNumber(columns[3]);
        const auto metric = decimalNumber(columns[6]);
        const auto mask = hexNumber(columns[7]);
        if (!destination || !flags || !metric || !mask || *destination != 0 || *mask != 0 || (*flags & RTF_UP) == 0) {
            continue;
        }
        // The test of best admits a first route whose metric is the maximum itself; on equal
        // metrics the earlier row stays.
        if (!best || *metric < bestMetric) {
            best = columns[0];
            bestMetric = *metric;
        }
    }
    return best;
}

std::optional<std::string> localIPv4Address()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        localIPv4AddressLog.warning("cannot list the network interfaces: ", systemMessage(errno));
        return std::nullopt;
    }
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
    std::vector<InterfaceAddress> addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr) {
            continue;
        }
        sockaddr_in address{};
        std::memcpy(&address, entry->ifa_addr, sizeof(address));
        std::array<char, INET_ADDRSTRLEN> text{};
        if (::inet_ntop(AF_INET, &address.sin_addr, text.data(), text.size()) == nullptr) {
            continue;
        }
        addresses.push_back({entry->ifa_name, text.data(), (entry->ifa_flags & IFF_UP) != 0,
            (entry->ifa_flags & IFF_RUNNING) != 0, (entry->ifa_flags & IFF_LOOPBACK) != 0});
    }
    // If the file cannot be opened the table is empty, no default route is found, and the last
    // usable address is returned.
    std::ifstream routes("/proc/net/route");
    const std::string table{std::istreambuf_iterator<char>(routes), {}};
    return chooseLocalIPv4Address(addresses, defaultRouteInterface(table));
}

} // namespace zr
