/*
 * Turns raw routing-socket datagrams into a Snapshot and then reduces that snapshot to a
 * NetworkPath. parseDatagram walks the messages and hands each body to a reader that appends what
 * it accepts; nothing is removed or merged, so a dump read again needs a fresh snapshot. pathFrom
 * reads the finished snapshot, joining links, addresses and default routes by interface index, and
 * so belongs after the dumps of all three. No state is kept between calls.
 */
#include "Platform/RtnetlinkMessages.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <set>

namespace zr::rtnetlink {

namespace {

using View = std::span<const std::uint8_t>;

// Attributes start at multiples of four: a length of 5 takes up 8 bytes, a length of 8 stays 8.
constexpr std::size_t align4(std::size_t size)
{
    return (size + 3U) & ~std::size_t{3};
}

// Netlink fields are in host order and need not be aligned in a buffer we did not allocate.
template <class T> T readAt(View bytes, std::size_t offset)
{
    // Nothing is checked against the end of the bytes here: callers first make sure that the whole
    // field lies inside them.
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Calls visit(type, payload) for each attribute that fits; stops at the first that does not.
template <class Visit> void forEachAttribute(View bytes, Visit&& visit)
{
    while (bytes.size() >= sizeof(rtattr)) {
        const auto length = readAt<std::uint16_t>(bytes, offsetof(rtattr, rta_len));
        const auto type = readAt<std::uint16_t>(bytes, offsetof(rtattr, rta_type));
        // The length counts the attribute's own header. A smaller value would wrap the subtraction
        // below, and zero would keep the loop on the same attribute forever.
        if (length < sizeof(rtattr) || length > bytes.size()) {
            return;
        }
        // The mask strips the nested and byte-order flags, which share the type field's top bits.
        visit(static_cast<std::uint16_t>(type & NLA_TYPE_MASK), bytes.subspan(sizeof(rtattr), length - sizeof(rtattr)));
        // The last attribute may come without its padding: with length 7 and 7 bytes left,
        // rounding gives 8, past the end, so the step is held to 7.
        bytes = bytes.subspan(std::min<std::size_t>(align4(length), bytes.size()));
    }
}

std::optional<std::uint32_t> readU32(View payload)
{
    // Nothing for a short payload, so callers can keep the value they had through value_or.
    if (payload.size() < sizeof(std::uint32_t)) {
        return std::nullopt;
    }
    return readAt<std::uint32_t>(payload, 0);
}

// What the kernel accepts as an interface name; anything else is not from it.
bool validInterfaceName(std::string_view name)
{
    // IFNAMSIZ counts the terminating zero, so a name has one character fewer at most.
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](char c) {
        // Without the unsigned conversion, bytes from 0x80 up could be negative and count as
        // control characters; they are accepted.
        const auto u = static_cast<unsigned char>(c);
        return c == '/' || c == ':' || u <= 0x20 || u == 0x7F;
    });
}

void readLink(View body, Snapshot& snapshot)
{
    if (body.size() < sizeof(ifinfomsg)) {
        return;
    }
    Link link;
    link.hardwareType = readAt<std::uint16_t>(body, offsetof(ifinfomsg, ifi_type));
    link.index = readAt<int>(body, offsetof(ifinfomsg, ifi_index));
    link.flags = readAt<std::uint32_t>(body, offsetof(ifinfomsg, ifi_flags));
    bool named = false;
    forEachAttribute(body.subspan(NLMSG_ALIGN(sizeof(ifinfomsg))), [&](std::uint16_t type, View payload) {
        if (type == IFLA_IFNAME) {
            const auto* text = reinterpret_cast<const char*>(payload.data());
            // The name ends at its zero byte, or at the payload's end if it has none.
            link.name.assign(text, strnlen(text, payload.size()));
            named = true;
        }
    });
    if (link.index > 0 && named && validInterfaceName(link.name)) {
        snapshot.links.push_back(std::move(link));
    }
}

void readAddress(View body, Snapshot& snapshot)
{
    if (body.size() < sizeof(ifaddrmsg)) {
        return;
    }
    Address address;
    address.family = readAt<std::uint8_t>(body, offsetof(ifaddrmsg, ifa_family));
    address.flags = readAt<std::uint8_t>(body, offsetof(ifaddrmsg, ifa_flags));
    address.scope = readAt<std::uint8_t>(body, offsetof(ifaddrmsg, ifa_scope));
    // The header holds this index unsigned; one too large for int turns negative here and is
    // dropped by the check below.
    address.index = static_cast<int>(readAt<std::uint32_t>(body, offsetof(ifaddrmsg, ifa_index)));
    forEachAttribute(body.subspan(NLMSG_ALIGN(sizeof(ifaddrmsg))), [&](std::uint16_t type, View payload) {
        if (type == IFA_FLAGS) {
            // The full flags; the header's byte holds only the low eight.
            address.flags = readU32(payload).value_or(address.flags);
        }
    });
    if (address.index > 0) {
        snapshot.addresses.push_back(address);
    }
}

// Collects the usable interfaces of a multipath route. Each record's length also covers its own
// attributes, which are stepped over unread.
void readNextHops(View bytes, std::vector<int>& interfaces)
{
    while (bytes.size() >= sizeof(rtnexthop)) {
        const auto length = readAt<std::uint16_t>(bytes, offsetof(rtnexthop, rtnh_len));
        if (length < sizeof(rtnexthop) || length > bytes.size()) {
            return;
        }
        const auto flags = readAt<std::uint8_t>(bytes, offsetof(rtnexthop, rtnh_flags));
        const auto index = readAt<int>(bytes, offsetof(rtnexthop, rtnh_ifindex));
        // One dead hop does not spoil the route: the others are still collected.
        if ((flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) == 0 && index > 0) {
            interfaces.push_back(index);
        }
        bytes = bytes.subspan(std::min<std::size_t>(RTNH_ALIGN(length), bytes.size()));
    }
}

void readRoute(View body, Snapshot& snapshot)
{
    if (body.size() < sizeof(rtmsg)) {
        return;
    }
    const auto family = readAt<std::uint8_t>(body, offsetof(rtmsg, rtm_family));
    const auto destinationLength = readAt<std::uint8_t>(body, offsetof(rtmsg, rtm_dst_len));
    const auto type = readAt<std::uint8_t>(body, offsetof(rtmsg, rtm_type));
    const auto flags = readAt<std::uint32_t>(body, offsetof(rtmsg, rtm_flags));
    // A destination length of zero matches every address, which makes the route a default one. The
    // type check leaves out routes that refuse or discard traffic.
    if ((family != AF_INET && family != AF_INET6) || destinationLength != 0 || type != RTN_UNICAST) {
        return;
    }
    DefaultRoute route;
    route.family = family;
    route.table = readAt<std::uint8_t>(body, offsetof(rtmsg, rtm_table));
    bool hasNextHopObject = false;
    forEachAttribute(body.subspan(NLMSG_ALIGN(sizeof(rtmsg))), [&](std::uint16_t attribute, View payload) {
        switch (attribute) {
        case RTA_TABLE:
            // The header has one byte for the table; this attribute carries the full 32-bit number
            // and wins when present.
            route.table = readU32(payload).value_or(route.table);
            break;
        case RTA_PRIORITY:
            route.priority = readU32(payload).value_or(route.priority);
            break;
        case RTA_OIF:
            // The route's own flags speak for its single interface, so a dead route gets none here
            // and is dropped at the end.
            if (const auto index = readU32(payload);
                index && *index > 0 && *index <= INT32_MAX && (flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) == 0) {
                route.interfaces.push_back(static_cast<int>(*index));
            }
            break;
        case RTA_MULTIPATH:
            readNextHops(payload, route.interfaces);
            break;
        case RTA_NH_ID:
            hasNextHopObject = true;
            break;
        default:
            break;
        }
    });
    // A route that names its interfaces but has none left alive leads nowhere; one that
    // names none goes through a next-hop object, which we do not read.
    if (!route.interfaces.empty() || hasNextHopObject) {
        snapshot.defaultRoutes.push_back(std::move(route));
    }
}

NetworkInterfaceType typeOf(const Link& link, const std::function<bool(const std::string&)>& isWireless)
{
    if ((link.flags & IFF_LOOPBACK) != 0 || link.hardwareType == ARPHRD_LOOPBACK) {
        return NetworkInterfaceType::loopback;
    }
    switch (link.hardwareType) {
    case ARPHRD_ETHER:
        // Wireless interfaces usually report the Ethernet type too, so only the callback can tell
        // them apart; without one they count as wired.
        return isWireless && isWireless(link.name) ? NetworkInterfaceType::wifi : NetworkInterfaceType::wiredEthernet;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
        return NetworkInterfaceType::wifi;
    case ARPHRD_RAWIP: // mobile broadband modems
        return NetworkInterfaceType::cellular;
    default:
        return NetworkInterfaceType::other;
    }
}

} // namespace

ParseResult parseDatagram(View datagram, std::optional<std::uint32_t> sequence, Snapshot& snapshot)
{
    bool interrupted = false;
    while (datagram.size() >= sizeof(nlmsghdr)) {
        const auto length = readAt<std::uint32_t>(datagram, offsetof(nlmsghdr, nlmsg_len));
        if (length < sizeof(nlmsghdr) || length > datagram.size()) {
            return {ParseStatus::malformed, 0};
        }
        const auto type = readAt<std::uint16_t>(datagram, offsetof(nlmsghdr, nlmsg_type));
        const auto flags = readAt<std::uint16_t>(datagram, offsetof(nlmsghdr, nlmsg_flags));
        const auto messageSequence = readAt<std::uint32_t>(datagram, offsetof(nlmsghdr, nlmsg_seq));
        const View body = datagram.subspan(NLMSG_HDRLEN, length - std::min<std::size_t>(NLMSG_HDRLEN, length));
        // Moves on before the message is examined, so that every continue or break below leads to
        // the next one.
        datagram = datagram.subspan(std::min<std::size_t>(NLMSG_ALIGN(length), datagram.size()));
        // Comes before the flags and the type are looked at, so another dump's end or error cannot
        // finish this one.
        if (sequence && messageSequence != *sequence) {
            continue;
        }
        interrupted = interrupted || (flags & NLM_F_DUMP_INTR) != 0;
        switch (type) {
        case NLMSG_DONE:
            return {interrupted ? ParseStatus::interrupted : ParseStatus::done, 0};
        case NLMSG_ERROR: {
            if (body.size() < sizeof(int)) {
                return {ParseStatus::malformed, 0};
            }
            const int error = readAt<int>(body, 0);
            // The kernel sends errno negated: -13 is returned as 13, while 5 or -5000 becomes
            // EPROTO.
            if (error != 0) {
                // errno values are small and positive; anything else is not from the kernel.
                return {ParseStatus::failed, error < 0 && error > -4096 ? -error : EPROTO};
            }
            break; // an acknowledgement
        }
        case RTM_NEWLINK:
            readLink(body, snapshot);
            break;
        case RTM_NEWADDR:
            readAddress(body, snapshot);
            break;
        case RTM_NEWROUTE:
            readRoute(body, snapshot);
            break;
        default:
            break;
        }
    }
    // The interrupted mark lasts for this datagram only, so it is reported at once, even though
    // the dump's end has not been read.
    return {interrupted ? ParseStatus::interrupted : ParseStatus::more, 0};
}

NetworkPath pathFrom(const Snapshot& snapshot, const std::function<bool(const std::string&)>& isWireless)
{
    std::map<int, const Link*> links;
    for (const auto& link : snapshot.links) {
        links[link.index] = &link;
    }
    std::set<int> addressed;
    for (const auto& address : snapshot.addresses) {
        // Host scope passes, so loopback can be available and listed, though it never satisfies
        // the path.
        if (address.scope != RT_SCOPE_LINK && address.scope != RT_SCOPE_NOWHERE
            && (address.flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) == 0) {
            addressed.insert(address.index);
        }
    }
    const auto available = [&](int index) -> const Link* {
        const auto found = links.find(index);
        if (found == links.end() || addressed.count(index) == 0) {
            return nullptr;
        }
        const auto flags = found->second->flags;
        return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0 ? found->second : nullptr;
    };
    const auto isLoopback
        = [](const Link& link) { return (link.flags & IFF_LOOPBACK) != 0 || link.hardwareType == ARPHRD_LOOPBACK; };

    std::vector<const DefaultRoute*> routes;
    for (const auto& route : snapshot.defaultRoutes) {
        routes.push_back(&route);
    }
    // A lower number is preferred; equal priorities keep the order in which the routes were read.
    std::stable_sort(routes.begin(), routes.end(),
        [](const DefaultRoute* a, const DefaultRoute* b) { return a->priority < b->priority; });

    bool anyAvailable = false;
    for (const auto& [index, link] : links) {
        if (available(index) != nullptr && !isLoopback(*link)) {
            anyAvailable = true;
        }
    }

    NetworkPath path;
    std::set<int> listed;
    const auto list = [&](const Link& link) {
        // The first listing fixes an interface's place; later routes through it add nothing.
        if (listed.insert(link.index).second) {
            path.availableInterfaces.push_back({link.name, typeOf(link, isWireless)});
        }
    };
    bool satisfied = false;
    for (const auto* route : routes) {
        // A route through a next-hop object does not name its interface, so any available one
        // other than loopback is taken as enough.
        if (route->interfaces.empty()) {
            satisfied = satisfied || anyAvailable;
        }
        for (const int index : route->interfaces) {
            if (const Link* link = available(index)) {
                satisfied = satisfied || !isLoopback(*link);
                list(*link);
            }
        }
    }
    // With loopback 1, wired 2 at priority 100 and wireless 3 at priority 50, all available, the
    // routes gave 3, 2 and this loop adds 1. The map's order makes the rest ascend by index.
    for (const auto& [index, link] : links) {
        if (available(index) != nullptr) {
            list(*link);
        }
    }
    path.status = satisfied ? NetworkPathStatus::satisfied : NetworkPathStatus::unsatisfied;
    return path;
}

} // namespace zr::rtnetlink
