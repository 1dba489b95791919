/*
 * Checks how dumps from the Linux routing socket become a network path: whether a default route
 * leads out, and through which usable interfaces in which order. The tests write message bytes
 * with a small builder, the parser reads them into a snapshot, and the path is computed from that
 * snapshot. No real socket is opened, so the machine's own interfaces do not matter. Paths are
 * compared by their signature string, which shows the order of interfaces too. Builder and parser
 * must agree on a sequence number, 7 by default.
 */
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Models/NetworkPath.h"
#include "Platform/RtnetlinkMessages.h"

namespace zr {
namespace {

using rtnetlink::ParseStatus;

// Writes routing-socket messages as the kernel lays them out.
class Datagram {
public:
    // The default matches the sequence most cases give the parser. Messages stamped otherwise
    // count as another dump's: the case that asks for 8 records no links and does not even take
    // the closing message as the end.
    explicit Datagram(std::uint32_t sequence = 7) : sequence_(sequence) { }

    // The type defaults to Ethernet, which fits wireless interfaces as well: wlan0 is written with
    // it and still comes out as wifi, because pathOf supplies a check on the name.
    Datagram& link(int index, const std::string& name, std::uint32_t flags, std::uint16_t type = ARPHRD_ETHER)
    {
        ifinfomsg body{};
        body.ifi_family = AF_UNSPEC;
        body.ifi_type = type;
        body.ifi_index = index;
        body.ifi_flags = flags;
        const auto start = begin(RTM_NEWLINK, body);
        // The size includes the terminating NUL, so "eth0" gives five bytes of data, and an empty
        // name still produces an attribute holding a single NUL.
        attribute(IFLA_IFNAME, name.c_str(), name.size() + 1);
        return end(start);
    }

    // With longFlags the flags travel in the 32-bit IFA_FLAGS attribute and the byte in the body
    // stays zero, so the case passes only if the parser reads the attribute. Without it they are
    // narrowed to the body's eight bits, which is wide enough for IFA_F_TENTATIVE (0x40).
    Datagram& address(
        int index, std::uint8_t family, std::uint8_t scope, std::uint32_t flags = 0, bool longFlags = false)
    {
        ifaddrmsg body{};
        body.ifa_family = family;
        body.ifa_prefixlen = family == AF_INET ? 24 : 64;
        body.ifa_flags = static_cast<std::uint8_t>(longFlags ? 0 : flags);
        body.ifa_scope = scope;
        body.ifa_index = static_cast<std::uint32_t>(index);
        const auto start = begin(RTM_NEWADDR, body);
        // The bytes are all 1 because no test looks at the address itself; the length has to fit
        // the family, 4 bytes for IPv4 and 16 otherwise.
        const std::vector<std::uint8_t> local(family == AF_INET ? 4 : 16, 1);
        attribute(IFA_LOCAL, local.data(), local.size());
        if (longFlags) {
            attribute(IFA_FLAGS, &flags, sizeof flags);
        }
        return end(start);
    }

    // The flags are written only for a route with several hops. A single hop goes out as a bare
    // interface index, which has no place for them.
    struct NextHop {
        int index;
        std::uint8_t flags = 0;
    };

    // A default route (or, with destinationLength, another one).
    Datagram& route(std::uint8_t family, std::vector<NextHop> hops, std::uint32_t priority = 0,
        std::uint8_t type = RTN_UNICAST, std::uint32_t table = RT_TABLE_MAIN, std::uint8_t destinationLength = 0,
        bool nextHopObject = false)
    {
        rtmsg body{};
        body.rtm_family = family;
        body.rtm_dst_len = destinationLength;
        // The body has one byte for the table, so a number of 256 or more is written there as
        // unspecified. RTA_TABLE carries the full number in either case.
        body.rtm_table = table < 256 ? static_cast<std::uint8_t>(table) : std::uint8_t{RT_TABLE_UNSPEC};
        body.rtm_type = type;
        const auto start = begin(RTM_NEWROUTE, body);
        attribute(RTA_TABLE, &table, sizeof table);
        // A priority of zero is expressed by leaving the attribute out, so the parser also has to
        // cope with routes that carry none.
        if (priority != 0) {
            attribute(RTA_PRIORITY, &priority, sizeof priority);
        }
        // The number of hops picks the form of the route: one becomes RTA_OIF, several become
        // RTA_MULTIPATH, and none writes neither, which is how a route through a next-hop object
        // is built.
        if (hops.size() == 1) {
            const auto index = static_cast<std::uint32_t>(hops[0].index);
            attribute(RTA_OIF, &index, sizeof index);
        } else if (hops.size() > 1) {
            std::vector<std::uint8_t> payload;
            for (const auto& hop : hops) {
                rtnexthop next{};
                // The hops carry no attributes of their own, so each record is just the structure.
                // Its 8 bytes are already a multiple of four, and the records can follow one
                // another without padding.
                next.rtnh_len = sizeof next;
                next.rtnh_flags = hop.flags;
                next.rtnh_ifindex = hop.index;
                const auto* raw = reinterpret_cast<const std::uint8_t*>(&next);
                payload.insert(payload.end(), raw, raw + sizeof next);
            }
            attribute(RTA_MULTIPATH, payload.data(), payload.size());
        }
        if (nextHopObject) {
            const std::uint32_t id = 5;
            attribute(RTA_NH_ID, &id, sizeof id);
        }
        return end(start);
    }

    Datagram& done(std::uint16_t flags = NLM_F_MULTI)
    {
        const int status = 0;
        const auto start = begin(NLMSG_DONE, status);
        // The header already went out with NLM_F_MULTI, so the flags are overwritten in place, low
        // byte first. NLM_F_MULTI | NLM_F_DUMP_INTR is 0x02 | 0x10, which puts 0x12 in the first
        // byte and 0 in the second.
        bytes_[start + offsetof(nlmsghdr, nlmsg_flags)] = static_cast<std::uint8_t>(flags);
        bytes_[start + offsetof(nlmsghdr, nlmsg_flags) + 1] = static_cast<std::uint8_t>(flags >> 8);
        return end(start);
    }

    // The code is a negative errno as the kernel sends it, and the parser hands back the positive
    // value. Zero is an acknowledgement and does not end the dump.
    Datagram& error(int code)
    {
        nlmsgerr body{};
        body.error = code;
        return end(begin(NLMSG_ERROR, body));
    }

    // Adds the bytes as they are, with no header, length or padding, which is how damaged messages
    // get in. A piece whose size is not a multiple of four has to come last, or the next message
    // would start at an unaligned offset.
    Datagram& raw(const std::vector<std::uint8_t>& bytes)
    {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    // Writes header and body and returns the offset of the message, not a pointer, because the
    // vector may move as attributes are added. The length stays zero until end() is called with
    // that offset.
    template <class Body> std::size_t begin(std::uint16_t type, const Body& body)
    {
        const std::size_t start = bytes_.size();
        nlmsghdr header{};
        header.nlmsg_type = type;
        header.nlmsg_flags = NLM_F_MULTI;
        header.nlmsg_seq = sequence_;
        append(&header, sizeof header);
        append(&body, sizeof body);
        return start;
    }

    void attribute(std::uint16_t type, const void* data, std::size_t size)
    {
        rtattr header{};
        // The attribute's length leaves out the padding that append() adds: for "eth0" it is 4 + 5
        // = 9, while the buffer grows by 12 bytes.
        header.rta_len = static_cast<std::uint16_t>(RTA_LENGTH(size));
        header.rta_type = type;
        append(&header, sizeof header);
        append(data, size);
    }

    // Fills in the message length, the header's first field, once all attributes are in. It
    // includes the padding of the last one: an "eth0" link message is 16 + 16 + 12 = 44 bytes.
    Datagram& end(std::size_t start)
    {
        const auto length = static_cast<std::uint32_t>(bytes_.size() - start);
        std::memcpy(bytes_.data() + start, &length, sizeof length);
        return *this;
    }

    void append(const void* data, std::size_t size)
    {
        const auto* raw = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), raw, raw + size);
        // Pads the whole buffer rather than the piece just added. The two are the same as long as
        // the message began on a four-byte boundary.
        bytes_.resize(NLMSG_ALIGN(bytes_.size()), 0);
    }

    std::uint32_t sequence_;
    std::vector<std::uint8_t> bytes_;
};

// An interface needs both flags to be usable. The "down" and "no carrier" cases each leave one
// out.
constexpr std::uint32_t upRunning = IFF_UP | IFF_RUNNING;
constexpr std::uint32_t loopbackFlags = IFF_UP | IFF_RUNNING | IFF_LOOPBACK;

// lo, eth0 (wired) and wlan0 (wireless), all up with addresses; the cases add routes and
// change the rest.
Datagram machine()
{
    Datagram datagram;
    datagram.link(1, "lo", loopbackFlags, ARPHRD_LOOPBACK)
        .address(1, AF_INET, RT_SCOPE_HOST)
        .link(2, "eth0", upRunning)
        .address(2, AF_INET, RT_SCOPE_UNIVERSE)
        .link(3, "wlan0", upRunning)
        .address(3, AF_INET6, RT_SCOPE_UNIVERSE);
    return datagram;
}

NetworkPath pathOf(const Datagram& datagram)
{
    // The dump need not be finished: machine() has no closing message, so the parser normally
    // answers that more is to come. Just the two outcomes that would make the snapshot meaningless
    // fail the test here.
    rtnetlink::Snapshot snapshot;
    const auto result = rtnetlink::parseDatagram(datagram.bytes(), 7, snapshot);
    EXPECT_NE(result.status, ParseStatus::malformed);
    EXPECT_NE(result.status, ParseStatus::failed);
    return rtnetlink::pathFrom(snapshot, [](const std::string& name) { return name.starts_with("wlan"); });
}

TEST(NetworkPath, SignatureIsStatusThenInterfacesWithTheirTypes)
{
    struct Case {
        NetworkPath path;
        std::string signature;
    };
    // A default-made path is unsatisfied and has no interfaces; the bar is written even when
    // nothing follows it.
    const std::vector<Case> cases = {
        {{}, "unsatisfied|"},
        {{NetworkPathStatus::satisfied, {{"eth0", NetworkInterfaceType::wiredEthernet}}},
            "satisfied|eth0:wiredEthernet"},
        {{NetworkPathStatus::satisfied,
             {{"wlan0", NetworkInterfaceType::wifi}, {"wwan0", NetworkInterfaceType::cellular},
                 {"lo", NetworkInterfaceType::loopback}, {"tun0", NetworkInterfaceType::other}}},
            "satisfied|wlan0:wifi,wwan0:cellular,lo:loopback,tun0:other"},
        {{NetworkPathStatus::unsatisfied, {{"eth0", NetworkInterfaceType::wiredEthernet}}},
            "unsatisfied|eth0:wiredEthernet"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.path.signature(), c.signature);
    }
    // The order of the interfaces is part of the path.
    const NetworkPath a{NetworkPathStatus::satisfied,
        {{"eth0", NetworkInterfaceType::wiredEthernet}, {"wlan0", NetworkInterfaceType::wifi}}};
    const NetworkPath b{NetworkPathStatus::satisfied,
        {{"wlan0", NetworkInterfaceType::wifi}, {"eth0", NetworkInterfaceType::wiredEthernet}}};
    EXPECT_NE(a.signature(), b.signature());
}

TEST(NetworkPath, StatusAndInterfacesFromTheRoutingTables)
{
    struct Case {
        const char* what;
        Datagram datagram;
        std::string signature;
    };
    // Interfaces that a default route leaves through come first, lower priority value first, and
    // the other usable ones follow in the order the dump listed them. In the case with wlan0 at
    // 600 and eth0 at 100, eth0 leads although its route was read second, and lo comes last.
    const std::vector<Case> cases = {
        {"no routes", machine(), "unsatisfied|lo:loopback,eth0:wiredEthernet,wlan0:wifi"},
        {"IPv4 default route", machine().route(AF_INET, {{2}}), "satisfied|eth0:wiredEthernet,lo:loopback,wlan0:wifi"},
        {"IPv6 default route", machine().route(AF_INET6, {{3}}), "satisfied|wlan0:wifi,lo:loopback,eth0:wiredEthernet"},
        {"lower priority first", machine().route(AF_INET, {{3}}, 600).route(AF_INET, {{2}}, 100),
            "satisfied|eth0:wiredEthernet,wlan0:wifi,lo:loopback"},
        {"a route to a network is not a default route",
            machine().route(AF_INET, {{2}}, 0, RTN_UNICAST, RT_TABLE_MAIN, 24),
            "unsatisfied|lo:loopback,eth0:wiredEthernet,wlan0:wifi"},
        {"an unreachable default leads nowhere", machine().route(AF_INET, {{2}}, 0, RTN_UNREACHABLE),
            "unsatisfied|lo:loopback,eth0:wiredEthernet,wlan0:wifi"},
        {"a default route in another table counts", machine().route(AF_INET, {{2}}, 0, RTN_UNICAST, 52),
            "satisfied|eth0:wiredEthernet,lo:loopback,wlan0:wifi"},
        {"a default route through loopback only", machine().route(AF_INET, {{1}}),
            "unsatisfied|lo:loopback,eth0:wiredEthernet,wlan0:wifi"},
        {"multipath skips a dead hop", machine().route(AF_INET, {{3, RTNH_F_DEAD}, {2}}),
            "satisfied|eth0:wiredEthernet,lo:loopback,wlan0:wifi"},
        {"multipath with every hop down", machine().route(AF_INET, {{3, RTNH_F_LINKDOWN}, {2, RTNH_F_DEAD}}),
            "unsatisfied|lo:loopback,eth0:wiredEthernet,wlan0:wifi"},
        {"a next-hop object leaves through any available interface",
            machine().route(AF_INET, {}, 0, RTN_UNICAST, RT_TABLE_MAIN, 0, true),
            "satisfied|lo:loopback,eth0:wiredEthernet,wlan0:wifi"},
        {"a route through an interface without an address", Datagram().link(4, "eth1", upRunning).route(AF_INET, {{4}}),
            "unsatisfied|"},
        {"a link-local address only",
            Datagram().link(4, "eth1", upRunning).address(4, AF_INET6, RT_SCOPE_LINK).route(AF_INET6, {{4}}),
            "unsatisfied|"},
        {"a tentative address",
            Datagram().link(4, "eth1", upRunning).address(4, AF_INET6, 0, IFA_F_TENTATIVE).route(AF_INET6, {{4}}),
            "unsatisfied|"},
        {"a failed address in the long flags",
            Datagram().link(4, "eth1", upRunning).address(4, AF_INET6, 0, IFA_F_DADFAILED, true).route(AF_INET6, {{4}}),
            "unsatisfied|"},
        {"down", Datagram().link(4, "eth1", IFF_RUNNING).address(4, AF_INET, 0).route(AF_INET, {{4}}), "unsatisfied|"},
        {"no carrier", Datagram().link(4, "eth1", IFF_UP).address(4, AF_INET, 0).route(AF_INET, {{4}}), "unsatisfied|"},
        {"a route to an interface nobody listed", Datagram().address(9, AF_INET, 0).route(AF_INET, {{9}}),
            "unsatisfied|"},
        {"odd interface types",
            Datagram()
                .link(5, "tun0", upRunning | IFF_POINTOPOINT, ARPHRD_NONE)
                .address(5, AF_INET, 0)
                .link(6, "wwan0", upRunning, ARPHRD_RAWIP)
                .address(6, AF_INET, 0)
                .link(7, "ppp0", upRunning, ARPHRD_PPP)
                .address(7, AF_INET, 0)
                .link(8, "mon0", upRunning, ARPHRD_IEEE80211_RADIOTAP)
                .address(8, AF_INET6, 0)
                .route(AF_INET, {{5}}),
            "satisfied|tun0:other,wwan0:cellular,ppp0:other,mon0:wifi"},
        {"a link listed twice counts as its last message",
            Datagram().link(4, "eth1", upRunning).link(4, "eth1", IFF_UP).address(4, AF_INET, 0).route(AF_INET, {{4}}),
            "unsatisfied|"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pathOf(c.datagram).signature(), c.signature) << c.what;
    }
}

TEST(NetworkPath, ParserReportsHowTheDumpEnded)
{
    struct Case {
        const char* what;
        Datagram datagram;
        std::optional<std::uint32_t> sequence;
        ParseStatus status;
        int error;
        std::size_t links;
    };
    auto truncated = machine().bytes();
    // Cuts into the final message, the address of wlan0. The three links precede it, so they are
    // still recorded although the datagram ends as malformed.
    truncated.resize(truncated.size() - 3);
    auto headerTooLong = Datagram().link(2, "eth0", upRunning).bytes();
    headerTooLong[0] = 0xFF; // longer than the datagram
    auto headerTooShort = Datagram().link(2, "eth0", upRunning).bytes();
    // Less than the 16 bytes of a message header. Stepping ahead by such a length would land
    // inside the same header, so the parser has to stop.
    headerTooShort[0] = 8;
    const std::vector<Case> cases = {
        {"more to come", machine(), 7, ParseStatus::more, 0, 3},
        {"done", machine().done(), 7, ParseStatus::done, 0, 3},
        {"interrupted", machine().done(NLM_F_MULTI | NLM_F_DUMP_INTR), 7, ParseStatus::interrupted, 0, 3},
        {"kernel error", Datagram().error(-EPERM), 7, ParseStatus::failed, EPERM, 0},
        {"nonsense error code", Datagram().error(123456), 7, ParseStatus::failed, EPROTO, 0},
        {"acknowledgement", Datagram().error(0).done(), 7, ParseStatus::done, 0, 0},
        {"another dump's replies", machine().done(), 8, ParseStatus::more, 0, 0},
        {"any sequence", machine().done(), std::nullopt, ParseStatus::done, 0, 3},
        {"last message cut short", Datagram().raw(truncated), 7, ParseStatus::malformed, 0, 3},
        {"length beyond the datagram", Datagram().raw(headerTooLong), 7, ParseStatus::malformed, 0, 0},
        {"length shorter than a header", Datagram().raw(headerTooShort), 7, ParseStatus::malformed, 0, 0},
        {"a few stray bytes after the last message", machine().raw({1, 2, 3}), 7, ParseStatus::more, 0, 3},
    };
    for (const auto& c : cases) {
        rtnetlink::Snapshot snapshot;
        const auto result = rtnetlink::parseDatagram(c.datagram.bytes(), c.sequence, snapshot);
        EXPECT_EQ(result.status, c.status) << c.what;
        EXPECT_EQ(result.error, c.error) << c.what;
        EXPECT_EQ(snapshot.links.size(), c.links) << c.what;
    }
}

TEST(NetworkPath, NamesTheKernelWouldRefuseAreSkipped)
{
    const std::vector<std::string> refused = {"", ".", "..", "a/b", "../etc", "eth:0", "has space",
        std::string("tab\tname"), "sixteen-chars-xx", std::string("\x7f")};
    // Each name gets a snapshot of its own, so a link that slipped through is blamed on the right
    // name. The message is otherwise good: it is the name alone that keeps the link out.
    for (const auto& name : refused) {
        rtnetlink::Snapshot snapshot;
        rtnetlink::parseDatagram(Datagram().link(4, name, upRunning).bytes(), 7, snapshot);
        EXPECT_TRUE(snapshot.links.empty()) << name;
    }
    rtnetlink::Snapshot snapshot;
    rtnetlink::parseDatagram(
        Datagram().link(4, "fifteen-chars-x", upRunning).link(5, "br-1.2", upRunning).bytes(), 7, snapshot);
    // Fifteen characters is the longest name that fits IFNAMSIZ, which is 16 with the NUL; the
    // refused list holds one of sixteen.
    ASSERT_EQ(snapshot.links.size(), 2U);
    EXPECT_EQ(snapshot.links[0].name, "fifteen-chars-x");
}

TEST(NetworkPath, BodiesAndAttributesThatDoNotFitAreSkipped)
{
    // A link message whose name attribute claims more than the message holds, then a good one.
    auto bad = Datagram().link(4, "eth1", upRunning).bytes();
    const std::size_t attributeStart = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg));
    // Raises the low byte of the name attribute's length from 9 to 240, though 12 bytes are left
    // in the message. The message's own length stays correct, so the parser can still find the
    // next one.
    bad[attributeStart] = 0xF0;
    // A route message too short for its body.
    Datagram shortRoute;
    nlmsghdr header{};
    // Four bytes of body where rtmsg needs twelve. The length covers what is there, 16 + 4 = 20,
    // so the message is well framed and the parser can step over it.
    header.nlmsg_len = NLMSG_LENGTH(4);
    header.nlmsg_type = RTM_NEWROUTE;
    header.nlmsg_seq = 7;
    std::vector<std::uint8_t> shortBytes(NLMSG_ALIGN(header.nlmsg_len), 0);
    std::memcpy(shortBytes.data(), &header, sizeof header);

    rtnetlink::Snapshot snapshot;
    const auto result = rtnetlink::parseDatagram(
        Datagram().raw(bad).raw(shortBytes).link(5, "eth2", upRunning).done().bytes(), 7, snapshot);
    // Contents that do not fit cost only their own message, unlike a bad message length, which
    // makes the whole datagram malformed. Reaching the closing message and eth2 shows that parsing
    // went on past both.
    EXPECT_EQ(result.status, ParseStatus::done);
    ASSERT_EQ(snapshot.links.size(), 1U); // the unnamed one is not a link we can name
    EXPECT_EQ(snapshot.links[0].name, "eth2");
    EXPECT_TRUE(snapshot.defaultRoutes.empty());
}

} // namespace
} // namespace zr
