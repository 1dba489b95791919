#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Models/DeviceModels.h"
#include "Models/ServiceBrowser.h"
#include "Support/Clock.h"
#include "Support/MainQueue.h"
#include "Support/Published.h"
#include "Support/TaskQueue.h"
#include "Support/ThreadSafety.h"

namespace zr {

// Finds the other installations on the local network: keeps one DNS-SD browser for the
// service type below running and publishes every advertised device but this one. The list
// is rebuilt from the browser's complete set at each change, on the discovery queue, and
// published on the main queue.
class BonjourDiscovery : public std::enable_shared_from_this<BonjourDiscovery> {
public:
    static constexpr const char* serviceType = "_zrremote._tcp";
    static constexpr const char* queueLabel = "com.aldermoor.zrremote.bonjour";
    // The port a service that gives none (or a bad one) is taken to listen on.
    static constexpr std::uint16_t defaultPort = 49810;

    using BrowserFactory = std::function<std::unique_ptr<ServiceBrowser>()>;

    // Browsers through the Avahi daemon.
    static BrowserFactory avahiBrowsers();

    // `queue` is the discovery queue (a serial queue with the label above when none is given).
    static std::shared_ptr<BonjourDiscovery> create(std::string localDeviceID, std::shared_ptr<MainQueue> mainQueue,
        BrowserFactory makeBrowser = avahiBrowsers(), std::shared_ptr<Clock> clock = SystemClock::shared(),
        std::shared_ptr<TaskQueue> queue = nullptr);
    ~BonjourDiscovery();
    BonjourDiscovery(const BonjourDiscovery&) = delete;
    BonjourDiscovery& operator=(const BonjourDiscovery&) = delete;

    // Changed on the main queue only.
    Published<std::vector<RemoteDevice>> discoveredDevices;

    // Main thread. start() replaces a running browser with a new one; stop() ends browsing
    // and leaves the list as it is. Results of a replaced or stopped browser are dropped.
    void start();
    void stop();

    std::string localDeviceID() const;
    // This device's ID, once it is known (or after it changed): its own advertisement is
    // left out of the list from the next browse result on. Any thread.
    void setLocalDeviceID(std::string localDeviceID);

    // Where this machine found the device with this ID (letter case ignored): the addresses
    // the browse resolved on the interfaces it was seen on, as of the published list; empty
    // when it was not found there or nothing resolved. Any thread.
    std::vector<std::string> addressesOf(std::string_view deviceID) const;
    // Those addresses of each device of a browse result that the list would show.
    using AddressBook = std::vector<std::pair<std::string, std::vector<std::string>>>;
    static AddressBook addresses(const std::vector<DiscoveredService>& services, const std::string& localDeviceID);

    // The devices of a browse result, in its order: services without a readable "id", or
    // with this device's, are left out.
    static std::vector<RemoteDevice> devices(
        const std::vector<DiscoveredService>& services, const std::string& localDeviceID, Date now);
    // A decimal port number, with an optional sign; none when it is not one from 0 to 65535.
    static std::optional<std::uint16_t> parsePort(std::string_view text);

private:
    BonjourDiscovery(std::string localDeviceID, std::shared_ptr<MainQueue> mainQueue, BrowserFactory makeBrowser,
        std::shared_ptr<Clock> clock, std::shared_ptr<TaskQueue> queue);

    void rebuild(std::uint64_t generation, const std::vector<DiscoveredService>& services); // discovery queue

    mutable Mutex localMutex_;
    std::string localDeviceID_ GUARDED_BY(localMutex_);
    std::shared_ptr<MainQueue> mainQueue_;
    BrowserFactory makeBrowser_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<TaskQueue> queue_;
    std::unique_ptr<ServiceBrowser> browser_; // main thread only
    // Counts start() and stop() calls; results carry the count they were browsed under.
    std::atomic<std::uint64_t> generation_{0};
    mutable Mutex addressMutex_;
    AddressBook addresses_ GUARDED_BY(addressMutex_); // changed with the published list
};

} // namespace zr
