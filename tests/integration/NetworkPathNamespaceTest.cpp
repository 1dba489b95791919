#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "Platform/NetlinkPathMonitor.h"
#include "Support/SerialQueue.h"
#include "support/NetworkNamespace.h"
#include "support/Sync.h"
#include "support/XvfbServer.h"

namespace zr {
namespace {

using namespace std::chrono_literals;

// The network path monitor against the kernel, in a network namespace of the test's own.

using test::ip;
using test::PrivateNetworkNamespace;

#define ZR_IP(...) ASSERT_EQ(ip({__VA_ARGS__}), 0) << "ip " << #__VA_ARGS__

TEST(NetworkPathNamespace, ReportsEachChangeOfAddressesAndRoutesOnce)
{
    std::string whyNot = test::whyNoPrivateNetworkNamespace();
    auto space = whyNot.empty() ? PrivateNetworkNamespace::enter(whyNot) : nullptr;
    if (!space) {
        if (test::integrationRequired()) {
            FAIL() << whyNot;
        }
        GTEST_SKIP() << whyNot;
    }

    const auto scheduler = std::make_shared<FakeScheduler>(std::make_shared<FakeClock>());
    NetlinkPathMonitor::Options options;
    options.scheduler = scheduler;
    options.debounce = 300ms;
    options.isWireless = [](const std::string&) { return false; };
    const auto monitor = NetlinkPathMonitor::create(options);
    const auto queue = SerialQueue::create("path-test");
    test::EventQueue<std::string> signatures;
    monitor->start(queue, [&](const NetworkPath& path) {
        EXPECT_TRUE(queue->isCurrent());
        signatures.push(path.signature());
    });
    // The current path at once, without waiting for the debounce.
    EXPECT_EQ(signatures.pop(), "unsatisfied|"); // even loopback is down in a new namespace

    // After a change: one report once the debounce delay has passed, of the state at that
    // time, however many events came before.
    const auto nextReport = [&] {
        EXPECT_TRUE(test::eventually([&] { return scheduler->pendingCount() > 0; })) << "no change seen";
        scheduler->advance(299ms);
        EXPECT_EQ(signatures.size(), 0U) << "reported before the debounce delay";
        scheduler->advance(1ms);
        return signatures.pop();
    };

    // An interface pair, both ends up, one with an address: available, but no default route.
    ZR_IP("link", "add", "zr0", "type", "veth", "peer", "name", "zr1");
    ZR_IP("link", "set", "zr1", "up");
    ZR_IP("link", "set", "zr0", "up");
    ZR_IP("address", "add", "10.77.0.2/24", "dev", "zr0");
    EXPECT_EQ(nextReport(), "unsatisfied|zr0:wiredEthernet");

    ZR_IP("route", "add", "default", "via", "10.77.0.1", "dev", "zr0");
    EXPECT_EQ(nextReport(), "satisfied|zr0:wiredEthernet");

    // The interface with the default route comes first.
    ZR_IP("address", "add", "10.78.0.2/24", "dev", "zr1");
    EXPECT_EQ(nextReport(), "satisfied|zr0:wiredEthernet,zr1:wiredEthernet");
    ZR_IP("address", "del", "10.78.0.2/24", "dev", "zr1");
    EXPECT_EQ(nextReport(), "satisfied|zr0:wiredEthernet");

    ZR_IP("route", "del", "default");
    EXPECT_EQ(nextReport(), "unsatisfied|zr0:wiredEthernet");

    ZR_IP("address", "del", "10.77.0.2/24", "dev", "zr0");
    ZR_IP("link", "set", "zr1", "down");
    EXPECT_EQ(nextReport(), "unsatisfied|");

    // Nothing after cancel, even for a change already on its way.
    ZR_IP("link", "set", "zr1", "up");
    EXPECT_TRUE(test::eventually([&] { return scheduler->pendingCount() > 0; }));
    monitor->cancel();
    scheduler->advance(1s);
    std::promise<void> drained;
    queue->post([&] { drained.set_value(); });
    drained.get_future().wait();
    EXPECT_EQ(signatures.size(), 0U);
}

} // namespace
} // namespace zr
