#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Models/NetworkPath.h"

namespace zr::rtnetlink {

// What the kernel's routing socket says about the machine, as far as the network path
// needs it: links, their addresses and the default routes.

struct Link {
    int index = 0;
    std::string name;
    std::uint32_t flags = 0; // IFF_*
    std::uint16_t hardwareType = 0; // ARPHRD_*
};

struct Address {
    int index = 0;
    std::uint8_t family = 0;
    std::uint8_t scope = 0; // RT_SCOPE_*
    std::uint32_t flags = 0; // IFA_F_*
};

// A unicast route to 0.0.0.0/0 or ::/0.
struct DefaultRoute {
    std::uint8_t family = 0;
    std::uint32_t table = 0;
    std::uint32_t priority = 0;
    // The interfaces it leaves through; empty when the kernel did not say (a next-hop object).
    std::vector<int> interfaces;
};

struct Snapshot {
    std::vector<Link> links;
    std::vector<Address> addresses;
    std::vector<DefaultRoute> defaultRoutes;
};

enum class ParseStatus {
    more, // the dump goes on in the next datagram
    done, // the dump's end was read
    failed, // the kernel answered with an error (see error)
    interrupted, // the tables changed during the dump: read it again
    malformed, // a message header does not fit the datagram: the rest was ignored
};

struct ParseResult {
    ParseStatus status = ParseStatus::more;
    int error = 0; // errno value, for failed
};

// Reads one datagram of dump replies into `snapshot`. Messages of another sequence number
// (when one is given) and of kinds other than new link, address and route are skipped; so
// is a message whose body is too short for its kind, and an attribute that does not fit.
// A link whose name could not be a kernel interface name is skipped as well.
ParseResult parseDatagram(
    std::span<const std::uint8_t> datagram, std::optional<std::uint32_t> sequence, Snapshot& snapshot);

// The network path the snapshot describes. An interface is available when it is up, has a
// carrier and holds an address other than a link-local or tentative one; the path is
// satisfied when a default route leaves through an available interface other than loopback.
// Interfaces with a default route come first, by route priority, then the rest by index.
NetworkPath pathFrom(const Snapshot& snapshot, const std::function<bool(const std::string& name)>& isWireless);

} // namespace zr::rtnetlink
