#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Models/TxtRecord.h"

namespace zr {

// One service found on the local network, merged over the interfaces and protocols it was
// seen on.
struct DiscoveredService {
    std::string name; // the service instance name
    std::string type; // for example "_zrremote._tcp"
    std::string domain; // for example "local"
    TxtRecord txt;
    // The addresses its host name resolved to on the interfaces it was seen on, IPv4 ones
    // first: where this machine can reach it (an address it advertises may be on another
    // network). IPv6 link-local ones carry their interface ("fe80::1%eth0").
    std::vector<std::string> addresses;

    bool operator==(const DiscoveredService&) const = default;
};

// Browses the local network for one DNS-SD service type.
class ServiceBrowser {
public:
    // The complete current set of resolved services, in the order they were first seen.
    using ResultsHandler = std::function<void(std::vector<DiscoveredService> services)>;

    virtual ~ServiceBrowser() = default; // stops browsing

    // Starts browsing `type` in the default domain. After every change of the set, `handler`
    // is called with the whole set, on the browser's own thread, one call at a time; it must
    // only hand the set on (it must not call back into the browser). Called at most once.
    virtual void start(std::string type, ResultsHandler handler) = 0;
    // Once this returns the handler is not called again. Not from inside the handler.
    virtual void stop() = 0;
};

} // namespace zr
