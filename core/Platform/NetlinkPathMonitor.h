#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Models/NetworkPathMonitor.h"
#include "Support/Clock.h"
#include "Support/Scheduler.h"

namespace zr {

// The network path from the kernel's routing socket (rtnetlink): link, address and route
// events are read on the shared I/O pool; after the first event of a burst it waits for the
// debounce delay, then reads the links, addresses and routes afresh and reports the path
// when it differs from the one reported last. A lost event (the socket's buffer ran over)
// also causes a fresh read. The sockets belong to the network namespace of the thread that
// calls start().
class NetlinkPathMonitor final : public NetworkPathMonitor {
public:
    struct Options {
        std::shared_ptr<Scheduler> scheduler; // default: the shared one
        Duration debounce = std::chrono::milliseconds(300);
        // Whether an Ethernet-like interface is a wireless one; default: asks sysfs.
        std::function<bool(const std::string& name)> isWireless;
    };

    static std::shared_ptr<NetlinkPathMonitor> create(Options options);
    static std::shared_ptr<NetlinkPathMonitor> create() { return create(Options{}); }
    ~NetlinkPathMonitor() override;
    NetlinkPathMonitor(const NetlinkPathMonitor&) = delete;
    NetlinkPathMonitor& operator=(const NetlinkPathMonitor&) = delete;

    // When the routing socket cannot be opened (said on the log) the handler is never called.
    void start(std::shared_ptr<TaskQueue> queue, UpdateHandler handler) override;
    void cancel() override;

    // /sys/class/net/<name>/wireless or phy80211 exists.
    static bool sysfsIsWireless(const std::string& name);

    struct Impl; // private to the implementation

private:
    explicit NetlinkPathMonitor(Options options);

    std::shared_ptr<Impl> impl_;
};

} // namespace zr
