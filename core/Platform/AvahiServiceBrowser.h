#pragma once

#include <memory>
#include <string>

#include "Models/ServiceBrowser.h"

namespace zr {

// Browses the local network through the Avahi daemon (over the system D-Bus), on a thread of
// its own. Every service instance seen is resolved (its TXT record, then its host name's
// address on the instance's interface) and kept resolving, so changes of its TXT record and
// address are seen too; a service whose address does not resolve is still listed, without
// it. Instances of one service on several interfaces or protocols are merged by name, type
// and domain. A service leaves the set when its last instance is removed or fails to
// resolve. When the daemon goes away the set empties and browsing resumes once it is back.
// Failures are said on the "avahi" log channel.
class AvahiServiceBrowser final : public ServiceBrowser {
public:
    AvahiServiceBrowser();
    ~AvahiServiceBrowser() override;
    AvahiServiceBrowser(const AvahiServiceBrowser&) = delete;
    AvahiServiceBrowser& operator=(const AvahiServiceBrowser&) = delete;

    void start(std::string type, ResultsHandler handler) override;
    void stop() override;

    struct State; // the Avahi objects; only the implementation sees them

private:
    std::unique_ptr<State> state_;
};

} // namespace zr
