/*
 * Merges sightings in a two-level map, from service key to instances by interface and protocol,
 * and flattens it into one list in services(). An instance must be added first: resolved(),
 * unresolved() and addressResolved() change nothing for one that find() does not know. One running
 * counter numbers both first sightings and resolutions, so order needs no clock.
 */
#include "Models/ServiceBrowseResults.h"

#include <algorithm>
#include <utility>

namespace zr {

bool ServiceBrowseResults::add(const Instance& instance)
{
    auto& service = services_[Key{instance.name, instance.type, instance.domain}];
    // A service that operator[] has just created has no instances, and remove() drops a service
    // with its last one, so empty means new here. A service that went away and returns gets a
    // fresh number and moves to the end of the list.
    if (service.instances.empty()) {
        service.firstSeen = ++counter_;
    }
    // try_emplace leaves an existing entry alone, so a repeated add keeps its TXT record and
    // address.
    return service.instances.try_emplace(Place{instance.interfaceIndex, instance.protocol}).second;
}

bool ServiceBrowseResults::remove(const Instance& instance)
{
    const auto service = services_.find(Key{instance.name, instance.type, instance.domain});
    if (service == services_.end()
        || service->second.instances.erase(Place{instance.interfaceIndex, instance.protocol}) == 0) {
        return false;
    }
    // No service may stay behind without instances: add() would take it for a new one.
    if (service->second.instances.empty()) {
        services_.erase(service);
    }
    return true;
}

ServiceBrowseResults::Resolution* ServiceBrowseResults::find(const Instance& instance)
{
    const auto service = services_.find(Key{instance.name, instance.type, instance.domain});
    if (service == services_.end()) {
        return nullptr;
    }
    const auto found = service->second.instances.find(Place{instance.interfaceIndex, instance.protocol});
    return found == service->second.instances.end() ? nullptr : &found->second;
}

bool ServiceBrowseResults::resolved(const Instance& instance, TxtRecord txt)
{
    Resolution* resolution = find(instance);
    if (resolution == nullptr) {
        return false;
    }
    resolution->txt = std::move(txt);
    // Every resolution takes a new number, even with an unchanged record, so the instance becomes
    // the newest of its service.
    resolution->at = ++counter_;
    return true;
}

bool ServiceBrowseResults::unresolved(const Instance& instance)
{
    Resolution* resolution = find(instance);
    if (resolution == nullptr) {
        return false;
    }
    // Only the record goes. The address stays and is still listed while another instance of the
    // service is resolved.
    resolution->txt.reset();
    return true;
}

bool ServiceBrowseResults::addressResolved(const Instance& instance, std::optional<std::string> address)
{
    Resolution* resolution = find(instance);
    // Optionals compare as wholes, so a failed lookup for an instance without an address is no
    // change either.
    if (resolution == nullptr || resolution->address == address) {
        return false;
    }
    resolution->address = std::move(address);
    return true;
}

void ServiceBrowseResults::clear()
{
    services_.clear();
}

std::vector<DiscoveredService> ServiceBrowseResults::services() const
{
    std::vector<std::pair<std::uint64_t, DiscoveredService>> found;
    for (const auto& [key, service] : services_) {
        const Resolution* newest = nullptr;
        std::vector<std::string> addresses;
        for (const auto& [place, resolution] : service.instances) {
            // Numbers are never shared, so there are no ties: of instances resolved at 4 and 7,
            // the record from 7 is used.
            if (resolution.txt && (newest == nullptr || resolution.at > newest->at)) {
                newest = &resolution;
            }
            if (resolution.address
                && std::find(addresses.begin(), addresses.end(), *resolution.address) == addresses.end()) {
                addresses.push_back(*resolution.address);
            }
        }
        // IPv4 first: an IPv6 address on a link needs its interface, and not every host listens on it.
        std::stable_partition(addresses.begin(), addresses.end(),
            [](const std::string& address) { return address.find(':') == std::string::npos; });
        // A service with no resolved instance is left out, but keeps its firstSeen and so its
        // position for later.
        if (newest != nullptr) {
            const auto& [name, type, domain] = key;
            found.emplace_back(
                service.firstSeen, DiscoveredService{name, type, domain, *newest->txt, std::move(addresses)});
        }
    }
    // The map runs in key order; sorting by firstSeen restores the order of discovery.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<DiscoveredService> result;
    result.reserve(found.size());
    for (auto& [order, service] : found) {
        result.push_back(std::move(service));
    }
    return result;
}

} // namespace zr
