/*
 * Checks the path of browse results: a browser calls its handler, the results pass through a
 * discovery queue and are published as a whole list of devices on the main queue. The fixture
 * replaces both queues with manual ones and the browser with a fake, so each hop happens when the
 * test runs it. Tests can then stop, restart or destroy the discovery between two hops and check
 * that late results change nothing. The last test repeats the crossing with real threads.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Network/BonjourDiscovery.h"
#include "Support/Clock.h"
#include "Support/MainQueue.h"
#include "support/Sync.h"

namespace zr {
namespace {

// A browser whose results the test hands in, as the real one would on its own thread.
class FakeServiceBrowser final : public ServiceBrowser {
public:
    // Kept apart from the browsers so that the counts and handlers outlive them: tests call the
    // handler of a browser already stopped or destroyed.
    struct Shared {
        int live = 0; // browsers started and not yet stopped
        std::vector<ResultsHandler> handlers; // of every browser made, in order
        std::vector<std::string> types;
    };

    explicit FakeServiceBrowser(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) { }
    // Being destroyed while running counts as stopping, so live also drops when the owner just
    // lets the browser go.
    ~FakeServiceBrowser() override { stop(); }

    void start(std::string type, ResultsHandler handler) override
    {
        shared_->types.push_back(std::move(type));
        shared_->handlers.push_back(std::move(handler));
        running_ = true;
        ++shared_->live;
    }
    void stop() override
    {
        // The flag keeps a stop() followed by the destructor from lowering the count twice.
        if (running_) {
            running_ = false;
            --shared_->live;
        }
    }

private:
    std::shared_ptr<Shared> shared_;
    bool running_ = false;
};

DiscoveredService service(std::string name, const std::vector<std::pair<std::string, std::string>>& txt)
{
    DiscoveredService result{std::move(name), BonjourDiscovery::serviceType, "local", {}, {}};
    for (const auto& [key, value] : txt) {
        result.txt.add(key, value);
    }
    return result;
}

class BonjourDiscoveryTest : public ::testing::Test {
protected:
    std::shared_ptr<BonjourDiscovery> make()
    {
        // The factory copies the shared pointer, so the browsers it makes all report into the same
        // Shared. Both queues are manual, so nothing posted runs until the test calls
        // runPending().
        return BonjourDiscovery::create(
            "ZR-SELF-0001", mainQueue_, [shared = shared_] { return std::make_unique<FakeServiceBrowser>(shared); },
            clock_, queue_);
    }
    // Results from the browser made `index`-th, through the discovery queue to the main queue.
    void deliver(std::size_t index, std::vector<DiscoveredService> services)
    {
        // at() throws if that browser was never started. The discovery queue has to run first, as
        // its task is what posts to the main queue.
        shared_->handlers.at(index)(std::move(services));
        queue_->runPending();
        mainQueue_->runPending();
    }

    std::shared_ptr<FakeServiceBrowser::Shared> shared_ = std::make_shared<FakeServiceBrowser::Shared>();
    std::shared_ptr<ManualMainQueue> mainQueue_ = std::make_shared<ManualMainQueue>();
    std::shared_ptr<ManualMainQueue> queue_ = std::make_shared<ManualMainQueue>(); // the discovery queue
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST_F(BonjourDiscoveryTest, TurnsEachServiceIntoADeviceWithTheDefaultsForWhatIsMissing)
{
    struct Case {
        const char* name;
        DiscoveredService service;
        std::optional<RemoteDevice> expected; // none: left out
    };
    const Date now = clock_->now();
    auto device
        = [&](std::string id, std::string name, std::string os, std::optional<std::string> host, std::uint16_t port) {
              RemoteDevice d;
              d.id = std::move(id);
              d.name = std::move(name);
              d.osVersion = std::move(os);
              // No advertisement says what processor a device has: unknown.
              d.architecture = "";
              d.status = DeviceStatus::online;
              d.lastSeen = now;
              d.directHost = std::move(host);
              d.directPort = port;
              return d;
          };
    // A missing and an empty key can differ: without name the service name stands in, but an empty
    // name is kept. A port that cannot be read gives 49810, while 0 is a readable port and stays
    // 0. The own id is compared with case, so zr-self-0001 is another device.
    const std::vector<Case> cases{
        {"every key",
            service("Desk",
                {{"id", "ZR-AAAA-0001"}, {"name", "Studio"}, {"os", "Debian GNU/Linux 12"}, {"port", "5900"},
                    {"ip", "192.168.1.20"}}),
            device("ZR-AAAA-0001", "Studio", "Debian GNU/Linux 12", "192.168.1.20", 5900)},
        {"only the id", service("Desk", {{"id", "ZR-AAAA-0001"}}),
            device("ZR-AAAA-0001", "Desk", "", std::nullopt, 49810)},
        {"this device itself", service("Me", {{"id", "ZR-SELF-0001"}}), std::nullopt},
        {"an id differing only in case", service("Other", {{"id", "zr-self-0001"}}),
            device("zr-self-0001", "Other", "", std::nullopt, 49810)},
        {"no id", service("Desk", {{"name", "Studio"}}), std::nullopt},
        {"an empty id", service("Desk", {{"id", ""}}), std::nullopt},
        {"an id that is not text",
            [] {
                // The length 6 covers id= and three value bytes; 0xff cannot occur in UTF-8, so
                // the id reads as absent and the service is left out.
                DiscoveredService s{"Desk", BonjourDiscovery::serviceType, "local",
                    TxtRecord::parse(Bytes{6, 'i', 'd', '=', 0xff, 0xfe, 0x00}), {}};
                return s;
            }(),
            std::nullopt},
        {"an empty port", service("Desk", {{"id", "A"}, {"port", ""}}), device("A", "Desk", "", std::nullopt, 49810)},
        {"a port that is no number", service("Desk", {{"id", "A"}, {"port", "59oo"}}),
            device("A", "Desk", "", std::nullopt, 49810)},
        {"a port above 65535", service("Desk", {{"id", "A"}, {"port", "65536"}}),
            device("A", "Desk", "", std::nullopt, 49810)},
        {"port 0", service("Desk", {{"id", "A"}, {"port", "0"}}), device("A", "Desk", "", std::nullopt, 0)},
        {"a blank address", service("Desk", {{"id", "A"}, {"ip", " \t\r\n"}}),
            device("A", "Desk", "", std::nullopt, 49810)},
        {"an address in blanks", service("Desk", {{"id", "A"}, {"ip", "  10.0.0.7\n"}}),
            device("A", "Desk", "", "10.0.0.7", 49810)},
        {"an empty name", service("Desk", {{"id", "A"}, {"name", ""}}), device("A", "", "", std::nullopt, 49810)},
    };
    for (const auto& c : cases) {
        const auto list = BonjourDiscovery::devices({c.service}, "ZR-SELF-0001", now);
        if (c.expected) {
            ASSERT_EQ(list.size(), 1U) << c.name;
            EXPECT_EQ(list.front(), *c.expected) << c.name;
        } else {
            EXPECT_TRUE(list.empty()) << c.name;
        }
    }
}

TEST_F(BonjourDiscoveryTest, ReadsPortsAsDecimalNumbersUpTo65535)
{
    struct Case {
        const char* text;
        std::optional<std::uint16_t> port;
    };
    // The whole text must be a number: 0x10 and 59.0 are refused, not read up to the first other
    // character as 0 and 59.
    const std::vector<Case> cases{{"5900", 5900}, {"+5900", 5900}, {"0", 0}, {"-0", 0}, {"65535", 65535},
        {"000049810", 49810}, {"-1", std::nullopt}, {"65536", std::nullopt}, {"99999999999999999999", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {" 5900", std::nullopt}, {"5900 ", std::nullopt},
        {"0x10", std::nullopt}, {"59.0", std::nullopt}};
    for (const auto& c : cases) {
        EXPECT_EQ(BonjourDiscovery::parsePort(c.text), c.port) << c.text;
    }
}

TEST_F(BonjourDiscoveryTest, PublishesTheWholeListInBrowseOrderOnTheMainQueue)
{
    auto discovery = make();
    std::vector<std::vector<RemoteDevice>> published;
    // Subscribing does not replay the present list; the check for an empty published below relies
    // on that.
    const auto subscription
        = discovery->discoveredDevices.subscribe([&](const auto& list) { published.push_back(list); });
    discovery->start();
    ASSERT_EQ(shared_->types, std::vector<std::string>{"_zrremote._tcp"});

    // Of four services three come out: the one with the own id is dropped, the two sharing ZR-A
    // both stay.
    shared_->handlers[0]({service("B", {{"id", "ZR-B"}}), service("Me", {{"id", "ZR-SELF-0001"}}),
        service("A", {{"id", "ZR-A"}}), service("A again", {{"id", "ZR-A"}})});
    queue_->runPending();
    EXPECT_TRUE(published.empty()) << "published on the main queue only";
    mainQueue_->runPending();
    ASSERT_EQ(published.size(), 1U);
    std::vector<std::string> names;
    for (const auto& device : published.back()) {
        names.push_back(device.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"B", "A", "A again"})) << "no sorting, no merging by id";

    deliver(0, {});
    ASSERT_EQ(published.size(), 2U);
    EXPECT_TRUE(published.back().empty()) << "the last service went away";
}

TEST_F(BonjourDiscoveryTest, KeepsOneBrowserAndDropsWhatAReplacedOrStoppedOneSaid)
{
    auto discovery = make();
    discovery->start();
    // A second start() makes a new browser and stops the first: two handlers recorded, one browser
    // live.
    discovery->start();
    EXPECT_EQ(shared_->live, 1);
    ASSERT_EQ(shared_->handlers.size(), 2U);

    // The first browser's last word, already on its way, must not win over the second's.
    shared_->handlers[0]({service("Old", {{"id", "ZR-OLD"}})});
    deliver(1, {service("New", {{"id", "ZR-NEW"}})});
    ASSERT_EQ(discovery->discoveredDevices->size(), 1U);
    EXPECT_EQ(discovery->discoveredDevices->front().id, "ZR-NEW");

    // Results already on the discovery queue or on the main queue when browsing stops.
    shared_->handlers[1]({});
    // Moves the first empty result on to the main queue; the next one stays on the discovery
    // queue, so stop() meets one on each. If either got through, the list would have 0 entries
    // instead of 1.
    queue_->runPending();
    shared_->handlers[1]({});
    discovery->stop();
    EXPECT_EQ(shared_->live, 0);
    queue_->runPending();
    mainQueue_->runPending();
    ASSERT_EQ(discovery->discoveredDevices->size(), 1U) << "stop() keeps the last list";

    discovery->start();
    EXPECT_EQ(shared_->live, 1);
    deliver(2, {});
    EXPECT_TRUE(discovery->discoveredDevices->empty());
}

TEST_F(BonjourDiscoveryTest, ResultsArrivingAfterTheDiscoveryIsGoneAreDropped)
{
    auto discovery = make();
    discovery->start();
    const auto handler = shared_->handlers[0];
    handler({service("A", {{"id", "ZR-A"}})});
    queue_->runPending();
    // One result now waits on the main queue; the handler call below puts another on the discovery
    // queue after the owner has gone. Both tasks run, but the second posts nothing further, hence
    // one task on each queue.
    discovery.reset();
    EXPECT_EQ(shared_->live, 0) << "the browser stops with its owner";
    handler({service("B", {{"id", "ZR-B"}})});
    EXPECT_EQ(queue_->runPending(), 1U);
    EXPECT_EQ(mainQueue_->runPending(), 1U);
}

// A browser that reports from a thread of its own, as the real one does: a run of results
// ending with one that lists "ZR-LAST-" and the browser's number.
class ThreadedFakeBrowser final : public ServiceBrowser {
public:
    explicit ThreadedFakeBrowser(int number) : number_(number) { }
    ~ThreadedFakeBrowser() override { stop(); }

    void start(std::string, ResultsHandler handler) override
    {
        thread_ = std::jthread([handler = std::move(handler), number = number_](const std::stop_token& stopping) {
            // A stop request ends the run early, but the last result below is still sent, so a
            // replaced browser speaks once more while it is being stopped.
            for (int i = 0; i < 200 && !stopping.stop_requested(); ++i) {
                handler({service("Desk", {{"id", "ZR-" + std::to_string(i)}})});
            }
            handler({service("Desk", {{"id", "ZR-LAST-" + std::to_string(number)}})});
        });
    }
    void stop() override
    {
        // After join() the thread is no longer joinable, so the destructor's second call does
        // nothing. Joining also means the handler is not called again once stop() has returned.
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
    }

private:
    int number_;
    std::jthread thread_;
};

TEST(BonjourDiscoveryThreads, ResultsCrossFromTheBrowsersThreadToTheMainQueueWhileItRestarts)
{
    auto mainQueue = std::make_shared<ThreadedMainQueue>();
    // The counter lives in the factory, so the browsers are numbered 1 and 2 in the order they are
    // made. No discovery queue is passed here, unlike in the fixture.
    auto discovery = BonjourDiscovery::create(
        "ZR-SELF-0001", mainQueue, [made = 0]() mutable { return std::make_unique<ThreadedFakeBrowser>(++made); },
        SystemClock::shared());
    test::EventQueue<std::vector<RemoteDevice>> lists;
    const auto subscription = discovery->discoveredDevices.subscribe([&](const auto& list) { lists.push(list); });

    runSync(*mainQueue, [&] { discovery->start(); });
    runSync(*mainQueue, [&] { discovery->start(); }); // replaces a browser that may still be reporting
    bool sawLast = false;
    // Lists of the first browser may come first, ZR-LAST-1 included, so the loop reads on until
    // the second browser's last one.
    while (!sawLast) {
        const auto list = lists.pop();
        ASSERT_TRUE(list) << "the last result never reached the main queue";
        ASSERT_EQ(list->size(), 1U);
        sawLast = list->front().id == "ZR-LAST-2";
    }
    // Nothing the replaced browser still said comes after.
    runSync(*mainQueue, [&] {
        discovery->stop();
        EXPECT_EQ(discovery->discoveredDevices->front().id, "ZR-LAST-2");
    });
    runSync(*mainQueue, [&] { discovery.reset(); });
}

} // namespace
} // namespace zr
