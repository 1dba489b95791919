#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "Platform/HandlerGate.h"
#include "Platform/LinuxSystemEvents.h"
#include "Support/FileDescriptor.h"
#include "Support/MainQueue.h"
#include "support/LogCapture.h"
#include "support/Sync.h"
#include "support/TempDir.h"

namespace zr {
namespace {

using namespace std::chrono_literals;

// The clock check in fake time: the suspended time is whatever the test says. Without a bus
// address it does not look for logind.
struct ClockCheck {
    explicit ClockCheck(const std::string& busAddress = {}, Duration busCallTimeout = 3s)
    {
        LinuxSystemEvents::Options options;
        options.useBus = !busAddress.empty();
        options.busAddress = busAddress;
        options.busCallTimeout = busCallTimeout;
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

// A system bus that takes connections and never says a word, as a hung bus daemon does.
class SilentBus {
public:
    SilentBus()
    {
        const std::string path = (dir_ / "bus").string();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        EXPECT_LT(path.size(), sizeof address.sun_path);
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own cast
        const auto* generic = reinterpret_cast<const sockaddr*>(&address);
        EXPECT_EQ(::bind(listener_.get(), generic, sizeof address), 0);
        EXPECT_EQ(::listen(listener_.get(), 8), 0);
        address_ = "unix:path=" + path;
    }

    const std::string& address() const { return address_; }

    // Takes the next connection and keeps it open, unanswered; false when none comes.
    bool accept()
    {
        pollfd listening{listener_.get(), POLLIN, 0};
        const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(test::eventTimeout);
        if (::poll(&listening, 1, static_cast<int>(timeout.count())) != 1) {
            return false;
        }
        clients_.emplace_back(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return clients_.back().valid();
    }

    // Reads what the last client taken sends, unanswered, until it hangs up; false when it
    // does not.
    bool clientHangsUp()
    {
        const auto deadline = std::chrono::steady_clock::now() + test::eventTimeout;
        std::array<char, 256> buffer{};
        for (;;) {
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd client{clients_.back().get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&client, 1, static_cast<int>(left.count())) != 1) {
                return false;
            }
            const ssize_t got = ::read(clients_.back().get(), buffer.data(), buffer.size());
            if (got <= 0) {
                return got == 0;
            }
        }
    }

    // Hangs up on every client, taken or still waiting, so one that waits for an answer fails.
    void hangUp()
    {
        clients_.clear();
        listener_.reset();
    }

private:
    test::TempDir dir_;
    FileDescriptor listener_{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::vector<FileDescriptor> clients_;
    std::string address_;
};

TEST(SystemEventsSilentBus, StartsAtOnceAndChecksTheClocksWhileTheBusSaysNothing)
{
    SilentBus bus;
    // Answers are awaited far longer than the test runs: a start that waits for them never
    // returns in time.
    auto started = std::async(
        std::launch::async, [&] { return std::make_unique<ClockCheck>(bus.address(), std::chrono::hours(1)); });
    const bool prompt = started.wait_for(test::eventTimeout) == std::future_status::ready;
    if (!prompt) {
        bus.hangUp(); // lets the waiting start fail, so that the test ends
    }
    ASSERT_TRUE(prompt) << "the start waited for the system bus";
    const auto check = started.get();
    EXPECT_TRUE(bus.accept()) << "nobody connected to the bus";
    EXPECT_EQ(check->events->source(), LinuxSystemEvents::Source::clockCheck);

    int wakes = 0;
    check->events->addWakeObserver([&] { ++wakes; });
    check->interval(10s);
    EXPECT_EQ(wakes, 1) << "a wake while the bus says nothing";

    // Letting go does not wait for the bus either.
    auto stopped = std::async(std::launch::async, [&] { check->events.reset(); });
    const bool stoppedPromptly = stopped.wait_for(test::eventTimeout) == std::future_status::ready;
    bus.hangUp();
    EXPECT_TRUE(stoppedPromptly) << "letting go waited for the system bus";
}

TEST(SystemEventsSilentBus, LogindNotAnsweringInTimeLeavesTheClockCheckInCharge)
{
    SilentBus bus;
    const test::LogCapture capture(LogLevel::info);
    ClockCheck check(bus.address(), 1ms);
    ASSERT_TRUE(bus.accept()) << "nobody connected to the bus";
    EXPECT_TRUE(bus.clientHangsUp()) << "the bus was not given up";
    EXPECT_TRUE(capture.contains({"logind did not answer"}));
    EXPECT_EQ(check.events->source(), LinuxSystemEvents::Source::clockCheck);
    int wakes = 0;
    check.events->addWakeObserver([&] { ++wakes; });
    check.interval(10s);
    EXPECT_EQ(wakes, 1);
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
