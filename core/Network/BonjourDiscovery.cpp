/*
 * Passes each browse result on in two hops: the browser's handler posts it to the discovery queue,
 * where rebuild() makes a device list and an address book of it, and a main-queue task then
 * installs both. The tasks hold the object weakly and carry the generation their browser was
 * started under, so a result that outlives its browser is dropped at the next check. The local ID
 * and the address book can be used from several threads, so each has its own mutex.
 */
#include "Network/BonjourDiscovery.h"

#include <algorithm>
#include <utility>

#include "Platform/AvahiServiceBrowser.h"
#include "Support/SerialQueue.h"
#include "Support/Text.h"

namespace zr {

BonjourDiscovery::BrowserFactory BonjourDiscovery::avahiBrowsers()
{
    return [] { return std::make_unique<AvahiServiceBrowser>(); };
}

std::shared_ptr<BonjourDiscovery> BonjourDiscovery::create(std::string localDeviceID,
    std::shared_ptr<MainQueue> mainQueue, BrowserFactory makeBrowser, std::shared_ptr<Clock> clock,
    std::shared_ptr<TaskQueue> queue)
{
    if (!queue) {
        queue = SerialQueue::create(queueLabel);
    }
    // The constructor is private, which rules out std::make_shared. The object has to be owned by
    // a shared_ptr, since start() and rebuild() rely on weak_from_this().
    return std::shared_ptr<BonjourDiscovery>(new BonjourDiscovery(
        std::move(localDeviceID), std::move(mainQueue), std::move(makeBrowser), std::move(clock), std::move(queue)));
}

BonjourDiscovery::BonjourDiscovery(std::string localDeviceID, std::shared_ptr<MainQueue> mainQueue,
    BrowserFactory makeBrowser, std::shared_ptr<Clock> clock, std::shared_ptr<TaskQueue> queue)
    : localDeviceID_(std::move(localDeviceID))
    , mainQueue_(std::move(mainQueue))
    , makeBrowser_(std::move(makeBrowser))
    , clock_(std::move(clock))
    , queue_(std::move(queue))
{
}

BonjourDiscovery::~BonjourDiscovery() = default;

std::string BonjourDiscovery::localDeviceID() const
{
    MutexLock lock(localMutex_);
    return localDeviceID_;
}

void BonjourDiscovery::setLocalDeviceID(std::string localDeviceID)
{
    MutexLock lock(localMutex_);
    localDeviceID_ = std::move(localDeviceID);
}

void BonjourDiscovery::start()
{
    // stop() raises the generation before it is read below: a first start() browses under 1, a
    // second under 2, and results tagged 1 no longer match.
    stop();
    const std::uint64_t generation = generation_.load();
    browser_ = makeBrowser_();
    // The handler runs on the browser's thread: it only hands the results to the discovery
    // queue, and never keeps this object alive there.
    browser_->start(
        serviceType, [weak = weak_from_this(), queue = queue_, generation](std::vector<DiscoveredService> services) {
            queue->post([weak, generation, services = std::move(services)] {
                if (auto self = weak.lock()) {
                    self->rebuild(generation, services);
                }
            });
        });
}

void BonjourDiscovery::stop()
{
    // The count moves before the browser goes, so a result handed over during its destruction is
    // already stale.
    ++generation_;
    browser_.reset();
}

void BonjourDiscovery::rebuild(std::uint64_t generation, const std::vector<DiscoveredService>& services)
{
    if (generation != generation_.load()) {
        return;
    }
    // One copy of the ID serves both the list and the book, so a setLocalDeviceID() in between
    // cannot make them leave out different devices.
    const std::string local = localDeviceID();
    mainQueue_->post([weak = weak_from_this(), generation, list = devices(services, local, clock_->now()),
                         book = addresses(services, local)]() mutable {
        auto self = weak.lock();
        // Checked again because start() or stop() may have run while this task waited in the main
        // queue.
        if (self && generation == self->generation_.load()) {
            {
                // The lock ends before the list is set, so code run by that change can call
                // addressesOf() and finds the new addresses.
                MutexLock lock(self->addressMutex_);
                self->addresses_ = std::move(book);
            }
            self->discoveredDevices.set(list);
        }
    });
}

std::vector<RemoteDevice> BonjourDiscovery::devices(
    const std::vector<DiscoveredService>& services, const std::string& localDeviceID, Date now)
{
    std::vector<RemoteDevice> list;
    for (const auto& service : services) {
        const auto id = service.txt.text("id");
        if (!id || id->empty() || *id == localDeviceID) {
            continue;
        }
        RemoteDevice device;
        device.id = *id;
        device.name = service.txt.text("name").value_or(service.name);
        // What the advertisement does not say is unknown (empty), and no record says what
        // a device's processor is.
        device.osVersion = service.txt.text("os").value_or("");
        device.status = DeviceStatus::online;
        device.lastSeen = now;
        if (const auto ip = service.txt.text("ip")) {
            if (auto host = trimmedWhitespaceAndNewlines(*ip); !host.empty()) {
                device.directHost = std::move(host);
            }
        }
        const auto port = service.txt.text("port");
        // A missing record and a text that parsePort() refuses both end as an empty optional:
        // "70000" gives defaultPort, "5000" gives 5000.
        device.directPort = (port ? parsePort(*port) : std::nullopt).value_or(defaultPort);
        list.push_back(std::move(device));
    }
    return list;
}

BonjourDiscovery::AddressBook BonjourDiscovery::addresses(
    const std::vector<DiscoveredService>& services, const std::string& localDeviceID)
{
    AddressBook book;
    for (const auto& service : services) {
        const auto id = service.txt.text("id");
        // The same test as in devices(), plus at least one address, so an ID in the book is also
        // in the list but not always the reverse. Services sharing an ID keep separate entries,
        // which addressesOf() joins.
        if (id && !id->empty() && *id != localDeviceID && !service.addresses.empty()) {
            book.emplace_back(*id, service.addresses);
        }
    }
    return book;
}

std::vector<std::string> BonjourDiscovery::addressesOf(std::string_view deviceID) const
{
    const std::string wanted = asciiUppercased(deviceID);
    std::vector<std::string> found;
    MutexLock lock(addressMutex_);
    for (const auto& [id, addresses] : addresses_) {
        if (asciiUppercased(id) != wanted) {
            continue;
        }
        for (const auto& address : addresses) {
            // Keeps the order of first sight: entries with A, B and then B, C give A, B, C.
            if (std::find(found.begin(), found.end(), address) == found.end()) {
                found.push_back(address);
            }
        }
    }
    return found;
}

std::optional<std::uint16_t> BonjourDiscovery::parsePort(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Catches a lone sign as well as an empty text.
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so value is at most 65535 before the next one and reaches
        // 655359 at most; a long text cannot overflow it.
        if (value > 65535) {
            return std::nullopt;
        }
    }
    // "-0" passes as 0, while "-1" is refused.
    if (negative && value != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

} // namespace zr
