#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Models/ServiceBrowser.h"
#include "Models/TxtRecord.h"

namespace zr {

// What a DNS-SD browser has seen: service instances on each interface and protocol, merged
// into one service per name, type and domain. A service is listed while at least one of its
// instances is resolved, with the TXT record resolved last, and the addresses its instances
// resolved to; in the order services were first seen.
class ServiceBrowseResults {
public:
    struct Instance {
        std::string name;
        std::string type;
        std::string domain;
        int interfaceIndex = 0;
        int protocol = 0;
        bool operator==(const Instance&) const = default;
        bool operator<(const Instance& other) const
        {
            return std::tie(name, type, domain, interfaceIndex, protocol)
                < std::tie(other.name, other.type, other.domain, other.interfaceIndex, other.protocol);
        }
    };

    // A newly seen instance, not resolved yet. False when it was already known.
    bool add(const Instance& instance);
    // False when it was not known.
    bool remove(const Instance& instance);
    // The instance's TXT record, resolved for the first time or again. False, changing
    // nothing, for an instance not known (one that went away while it was being resolved).
    bool resolved(const Instance& instance, TxtRecord txt);
    // The instance could not be resolved: it counts as not resolved until it is.
    bool unresolved(const Instance& instance);
    // The address the instance's host name resolved to on its interface, or none (it did not
    // resolve). False, changing nothing, for an instance not known or an unchanged address.
    bool addressResolved(const Instance& instance, std::optional<std::string> address);
    void clear();

    std::vector<DiscoveredService> services() const;

private:
    using Key = std::tuple<std::string, std::string, std::string>; // name, type, domain
    using Place = std::pair<int, int>; // interface, protocol
    struct Resolution {
        std::optional<TxtRecord> txt;
        std::uint64_t at = 0; // when it was resolved; the newest gives the service's record
        std::optional<std::string> address;
    };
    struct Service {
        std::uint64_t firstSeen = 0;
        std::map<Place, Resolution> instances;
    };

    Resolution* find(const Instance& instance);

    std::map<Key, Service> services_;
    std::uint64_t counter_ = 0;
};

} // namespace zr
