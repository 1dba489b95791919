#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "Platform/HandlerGate.h"
#include "Platform/LinuxSystemEvents.h"
#include "Support/MainQueue.h"
#include "support/Sync.h"

namespace zr {
namespace {

using namespace std::chrono_literals;

// The clock check in fake time: the suspended time is whatever the test says.
struct ClockCheck {
    ClockCheck()
    {
        LinuxSystemEvents::Options options;
        options.useBus = false;
        options.scheduler = scheduler;
        options.queue = queue;
        options.suspendedTime = [this] { return Duration(suspended.load()); };
        events = LinuxSystemEvents::create(options);
    }

    // One check interval passes while the machine spends `slept` suspended.
    void interval(Duration slept = {})
    {
        suspended += slept.count();
        scheduler->advance(2s);
        queue->runPending();
    }

    std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>(std::make_shared<FakeClock>());
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::atomic<Duration::rep> suspended{Duration(5s).count()};
    std::shared_ptr<LinuxSystemEvents> events;
};

TEST(SystemEventsClockCheck, AJumpInSuspendedTimeIsOneWake)
{
    struct Case {
        const char* what;
        std::vector<Duration> sleeps; // suspended time gained in each interval
        int wakes;
    };
    const std::vector<Case> cases = {
        {"awake throughout", {0s, 0s, 0s}, 0},
        {"noise below the threshold", {1s, 500ms, 1400ms}, 0},
        {"one sleep", {0s, 1600ms, 0s}, 1},
        {"a long sleep counts once", {0s, 8h, 0s, 0s}, 1},
        {"two sleeps", {30s, 0s, 45s}, 2},
    };
    for (const auto& c : cases) {
        ClockCheck check;
        EXPECT_EQ(check.events->source(), LinuxSystemEvents::Source::clockCheck) << c.what;
        int wakes = 0;
        check.events->addWakeObserver([&] {
            EXPECT_TRUE(check.queue->isCurrent());
            ++wakes;
        });
        for (const auto slept : c.sleeps) {
            check.interval(slept);
        }
        EXPECT_EQ(wakes, c.wakes) << c.what;
    }
}

TEST(SystemEventsClockCheck, ObserversComeAndGo)
{
    ClockCheck check;
    int first = 0;
    int second = 0;
    const auto firstToken = check.events->addWakeObserver([&] { ++first; });
    const auto secondToken = check.events->addWakeObserver([&] { ++second; });
    EXPECT_NE(firstToken, secondToken);
    check.interval(10s);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);

    check.events->removeWakeObserver(firstToken);
    check.events->removeWakeObserver(firstToken); // twice is harmless
    check.interval(10s);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);

    // A wake already queued when its observer goes is not delivered to it.
    check.suspended += Duration(10s).count();
    check.scheduler->advance(2s);
    check.events->removeWakeObserver(secondToken);
    check.queue->runPending();
    EXPECT_EQ(second, 2);

    // The check stops with the object.
    check.events.reset();
    EXPECT_EQ(check.scheduler->pendingCount(), 0U);
}

TEST(SystemEventsClockCheck, AnObserverMayRemoveItselfAndLetsGoOfWhatItHolds)
{
    ClockCheck check;
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    std::uint64_t token = 0;
    int calls = 0;
    token = check.events->addWakeObserver([&, held = std::move(held)] {
        ++calls;
        check.events->removeWakeObserver(token);
    });
    check.interval(10s);
    check.interval(10s);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(watch.expired());

    // Removed from outside, its captures are let go before remove returns.
    auto other = std::make_shared<int>(0);
    watch = other;
    const auto otherToken = check.events->addWakeObserver([other = std::move(other)] {});
    check.events->removeWakeObserver(otherToken);
    EXPECT_TRUE(watch.expired());
}

TEST(HandlerGate, CloseWaitsForACallOnAnotherThread)
{
    HandlerGate gate;
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> finished{false};
    std::thread caller([&] {
        gate.run([&] {
            entered.set_value();
            release.get_future().wait();
            finished = true;
        });
    });
    entered.get_future().wait();
    auto closed = std::async(std::launch::async, [&] {
        const bool idle = gate.close();
        return std::pair{idle, finished.load()};
    });
    release.set_value();
    const auto [idle, finishedWhenClosed] = closed.get();
    caller.join();
    EXPECT_TRUE(idle);
    EXPECT_TRUE(finishedWhenClosed);
    EXPECT_FALSE(gate.run([] { ADD_FAILURE() << "ran after close"; }));
}

TEST(HandlerGate, ACallMayCloseItsOwnGate)
{
    HandlerGate gate;
    bool idle = true;
    EXPECT_TRUE(gate.run([&] { idle = gate.close(); }));
    EXPECT_FALSE(idle); // its own call was still running
    EXPECT_TRUE(gate.isClosed());
}

} // namespace
} // namespace zr
