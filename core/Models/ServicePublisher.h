#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Models/TxtRecord.h"

namespace zr {

// What a DNS-SD advertisement says: the service instance name, its type, port and TXT record.
struct ServiceAdvertisement {
    std::string name;
    std::string type; // for example "_zrremote._tcp"
    std::uint16_t port = 0;
    TxtRecord txt;

    bool operator==(const ServiceAdvertisement&) const = default;
};

// Advertises one service on the local network in the default domain. When another service
// already holds the name, the advertisement takes the alternative name the system suggests
// ("Name #2", then "Name #3", ...) and goes on.
class ServicePublisher {
public:
    // The instance name in use, each time the advertisement is established.
    using EstablishedHandler = std::function<void(const std::string& name)>;

    // A DNS label holds at most 63 bytes.
    static constexpr std::size_t maxNameLength = 63;

    virtual ~ServicePublisher() = default; // withdraws

    // Advertises, replacing this publisher's earlier advertisement. Returns at once; the
    // handler is called on the publisher's own thread and must only hand the name on. A name
    // longer than a DNS label is cut (see fittedServiceName).
    virtual void publish(ServiceAdvertisement advertisement, EstablishedHandler onEstablished) = 0;
    // Withdraws the advertisement; once this returns the handler is not called again.
    virtual void withdraw() = 0;
};

// `name` cut to maxNameLength bytes at a UTF-8 character boundary.
std::string fittedServiceName(std::string_view name);

} // namespace zr
