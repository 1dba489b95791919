#pragma once

#include <memory>

#include "Models/ServicePublisher.h"

namespace zr {

// Advertises one service through the Avahi daemon (over the system D-Bus), on a thread of its
// own. The advertisement is registered once the daemon runs, registered again after the
// daemon restarts or this host changes its name, and renamed to the alternative Avahi
// suggests when another service holds the name, whether the daemon reports that at once or
// after probing the network. Failures are said on the "avahi" log channel.
class AvahiServicePublisher final : public ServicePublisher {
public:
    AvahiServicePublisher();
    ~AvahiServicePublisher() override;
    AvahiServicePublisher(const AvahiServicePublisher&) = delete;
    AvahiServicePublisher& operator=(const AvahiServicePublisher&) = delete;

    void publish(ServiceAdvertisement advertisement, EstablishedHandler onEstablished) override;
    void withdraw() override;

    struct State; // the Avahi objects; only the implementation sees them

private:
    std::unique_ptr<State> state_;
};

} // namespace zr
