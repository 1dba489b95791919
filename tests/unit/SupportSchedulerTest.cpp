#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Support/Clock.h"
#include "Support/MainQueue.h"
#include "Support/Scheduler.h"
#include "Support/SerialQueue.h"
#include "support/Sync.h"

namespace zr {
namespace {

using namespace std::chrono_literals;

class FakeSchedulerTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    FakeScheduler scheduler{clock};
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::vector<std::string> ran;

    std::shared_ptr<ScheduledTask> scheduleNamed(Duration delay, std::string name)
    {
        return scheduler.schedule(delay, queue, [this, name] { ran.push_back(name); });
    }
};

TEST_F(FakeSchedulerTest, PostsDueTasksInDueOrderWithTiesInSchedulingOrder)
{
    scheduleNamed(3s, "c");
    scheduleNamed(1s, "a");
    scheduleNamed(2s, "b1");
    scheduleNamed(2s, "b2");
    scheduleNamed(0s, "now");

    scheduler.advance(999ms);
    EXPECT_EQ(queue->runPending(), 1U);
    EXPECT_EQ(ran, std::vector<std::string>{"now"});

    scheduler.advance(1001ms); // exactly 2 s: due tasks fire at their due time, not after it
    EXPECT_EQ(queue->pendingCount(), 3U);
    EXPECT_EQ(scheduler.pendingCount(), 1U);
    queue->runPending();
    EXPECT_EQ(ran, (std::vector<std::string>{"now", "a", "b1", "b2"}));

    scheduler.advance(1h);
    queue->runPending();
    EXPECT_EQ(ran, (std::vector<std::string>{"now", "a", "b1", "b2", "c"}));
    EXPECT_EQ(scheduler.pendingCount(), 0U);
}

// Records the clock at the moment each task is handed over.
class RecordingQueue final : public TaskQueue {
public:
    explicit RecordingQueue(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) { }
    void post(Task) override { postedAt.push_back(clock_->monotonicNow()); }
    bool isCurrent() const override { return false; }
    std::vector<MonotonicTime> postedAt;

private:
    std::shared_ptr<FakeClock> clock_;
};

TEST_F(FakeSchedulerTest, AdvancesTheClockStepByStepAndEndsAtTheTarget)
{
    auto recorder = std::make_shared<RecordingQueue>(clock);
    const MonotonicTime start = clock->monotonicNow();
    scheduler.schedule(2s, recorder, [] {});
    scheduler.schedule(500ms, recorder, [] {});

    scheduler.advance(10s);
    EXPECT_EQ(recorder->postedAt, (std::vector<MonotonicTime>{start + 500ms, start + 2s}));
    EXPECT_EQ(clock->monotonicNow(), start + 10s);
}

TEST_F(FakeSchedulerTest, RepeatingTasksFireEveryIntervalUntilCancelled)
{
    int count = 0;
    auto task = scheduler.scheduleRepeating(1s, 2s, queue, [&] { ++count; });

    scheduler.advance(6s); // due at 1, 3 and 5 s
    queue->runPending();
    EXPECT_EQ(count, 3);
    EXPECT_EQ(scheduler.pendingCount(), 1U);

    task->cancel();
    EXPECT_EQ(scheduler.pendingCount(), 0U);
    scheduler.advance(1h);
    EXPECT_EQ(queue->runPending(), 0U);
    EXPECT_EQ(count, 3);
}

TEST_F(FakeSchedulerTest, CancelledTasksNeverRunEvenOnceHandedToTheQueue)
{
    auto beforeDue = scheduleNamed(1s, "before due");
    auto handedOver = scheduleNamed(1s, "handed over");
    scheduleNamed(1s, "kept");

    beforeDue->cancel();
    EXPECT_EQ(scheduler.pendingCount(), 2U);
    scheduler.advance(1s);
    handedOver->cancel(); // already posted, not yet run
    queue->runPending();
    EXPECT_EQ(ran, std::vector<std::string>{"kept"});

    handedOver->cancel(); // cancelling twice, or after the fact, is harmless
}

TEST_F(FakeSchedulerTest, ARepeatingTaskThatCancelsItselfStopsAtOnce)
{
    int count = 0;
    std::shared_ptr<ScheduledTask> task;
    task = scheduler.scheduleRepeating(1s, 1s, queue, [&] {
        if (++count == 2) {
            task->cancel();
        }
    });
    scheduler.advance(5s); // five occurrences are handed over before any runs
    queue->runPending();
    EXPECT_EQ(count, 2);
    EXPECT_EQ(scheduler.pendingCount(), 0U);
}

TEST(FakeScheduler, AHandleMayOutliveItsScheduler)
{
    std::shared_ptr<ScheduledTask> task;
    {
        FakeScheduler scheduler(std::make_shared<FakeClock>());
        task = scheduler.schedule(1s, std::make_shared<ManualMainQueue>(), [] {});
    }
    task->cancel();
}

// Real time, on a pool of its own; waits are bounded by futures, never paced by sleeps.
class AsioSchedulerTest : public ::testing::Test {
protected:
    IoPool pool{4};
    AsioScheduler scheduler{pool};
    std::shared_ptr<SerialQueue> queue = SerialQueue::create("test.scheduler", pool);

    // Runs a task on each queue after every timer of the test has fired, and waits for them:
    // by then anything still to run on those queues has run.
    void settle(const std::vector<std::shared_ptr<SerialQueue>>& queues)
    {
        for (const auto& each : queues) {
            auto marker = std::make_shared<std::promise<void>>();
            auto handle = scheduler.schedule(20ms, each, [marker] { marker->set_value(); });
            ASSERT_EQ(marker->get_future().wait_for(test::eventTimeout), std::future_status::ready);
        }
    }
};

// How often each of many tasks ran, counted from any thread.
class RunCounts {
public:
    explicit RunCounts(std::size_t size) : counts_(size, 0) { }
    void ran(std::size_t index)
    {
        std::lock_guard lock(mutex_);
        ++counts_[index];
    }
    std::vector<int> counts() const
    {
        std::lock_guard lock(mutex_);
        return counts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<int> counts_;
};

// Many threads schedule at once, as the engine's queues do, and keep only some handles.
// `cancelAtOnce(index)` says whether a task's handle is kept and cancelled at once.
std::shared_ptr<RunCounts> scheduleFromManyThreads(AsioScheduler& scheduler,
    const std::vector<std::shared_ptr<SerialQueue>>& queues, const std::function<bool(std::size_t)>& cancelAtOnce)
{
    constexpr std::size_t threadCount = 8;
    constexpr std::size_t perThread = 63; // 504 in all
    auto counts = std::make_shared<RunCounts>(threadCount * perThread);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < perThread; ++i) {
                const std::size_t index = t * perThread + i;
                auto handle = scheduler.schedule(std::chrono::microseconds(index % 7 * 300),
                    queues[index % queues.size()], [counts, index] { counts->ran(index); });
                if (cancelAtOnce(index)) {
                    handle->cancel(); // races the timer, which may already have fired
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    return counts;
}

TEST_F(AsioSchedulerTest, TasksWhoseHandlesAreDroppedRunExactlyOnce)
{
    const std::vector<std::shared_ptr<SerialQueue>> queues
        = {queue, SerialQueue::create("test.b", pool), SerialQueue::create("test.c", pool)};
    const auto counts = scheduleFromManyThreads(scheduler, queues, [](std::size_t) { return false; });
    ASSERT_TRUE(test::eventually([&] {
        const auto now = counts->counts();
        return std::count(now.begin(), now.end(), 0) == 0;
    }));
    settle(queues);
    for (const int count : counts->counts()) {
        ASSERT_EQ(count, 1);
    }
}

TEST_F(AsioSchedulerTest, CancellingRacesTheTimerWithoutLosingOrRepeatingOtherTasks)
{
    const std::vector<std::shared_ptr<SerialQueue>> queues = {queue, SerialQueue::create("test.b", pool)};
    const auto cancelled = [](std::size_t index) { return index % 2 == 0; };
    const auto counts = scheduleFromManyThreads(scheduler, queues, cancelled);
    const auto uncancelledAllRan = [&] {
        const auto now = counts->counts();
        for (std::size_t index = 0; index < now.size(); ++index) {
            if (!cancelled(index) && now[index] == 0) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(test::eventually(uncancelledAllRan));
    settle(queues);
    const auto final = counts->counts();
    for (std::size_t index = 0; index < final.size(); ++index) {
        if (cancelled(index)) {
            ASSERT_LE(final[index], 1) << index; // it may have been handed over before cancel()
        } else {
            ASSERT_EQ(final[index], 1) << index;
        }
    }
}

TEST_F(AsioSchedulerTest, ARepeatingTaskWhoseHandleIsDroppedKeepsFiringUntilCancelledElsewhere)
{
    auto dropped = std::make_shared<std::atomic<int>>(0);
    auto kept = std::make_shared<test::EventQueue<int>>();
    std::shared_ptr<ScheduledTask> keptHandle;
    std::thread([&] {
        scheduler.scheduleRepeating(1ms, 1ms, queue, [dropped] { ++*dropped; });
        keptHandle = scheduler.scheduleRepeating(1ms, 1ms, queue, [kept, count = 0]() mutable { kept->push(++count); });
    }).join();
    for (int expected = 1; expected <= 5; ++expected) {
        ASSERT_EQ(kept->pop(), expected);
    }
    keptHandle->cancel(); // from another thread than the one that scheduled it
    keptHandle.reset();
    // The one nobody holds keeps going meanwhile.
    const int seen = *dropped;
    ASSERT_TRUE(test::eventually([&] { return *dropped >= seen + 20; }));
    settle({queue});
    const std::size_t left = kept->size();
    settle({queue});
    EXPECT_EQ(kept->size(), left);
}

TEST_F(AsioSchedulerTest, RunsTheTaskOnItsQueueAfterTheDelay)
{
    std::promise<bool> ranOnQueue;
    const auto start = std::chrono::steady_clock::now();
    auto task = scheduler.schedule(20ms, queue, [&] { ranOnQueue.set_value(queue->isCurrent()); });
    auto result = ranOnQueue.get_future();
    ASSERT_EQ(result.wait_for(test::eventTimeout), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST_F(AsioSchedulerTest, ACancelledTaskNeverRuns)
{
    std::atomic<bool> cancelledRan{false};
    std::promise<void> marker;
    std::shared_ptr<ScheduledTask> later;
    // Scheduling and cancelling inside one task of the queue means the cancelled task, which
    // would run on that queue, cannot have run before cancel() however fast its timer fires.
    queue->post([&] {
        scheduler.schedule(0ms, queue, [&] { cancelledRan = true; })->cancel();
        // A later task on the same queue marks a point by which the cancelled one would have run.
        later = scheduler.schedule(50ms, queue, [&] { marker.set_value(); });
    });
    ASSERT_EQ(marker.get_future().wait_for(test::eventTimeout), std::future_status::ready);
    EXPECT_FALSE(cancelledRan);
}

TEST_F(AsioSchedulerTest, RepeatsUntilCancelled)
{
    test::EventQueue<int> ticks;
    int count = 0;
    std::shared_ptr<ScheduledTask> task;
    std::promise<void> armed;
    // The task only reads `task` on the queue, after it has been stored there.
    queue->post([&] {
        task = scheduler.scheduleRepeating(1ms, 1ms, queue, [&] {
            ticks.push(++count);
            if (count == 3) {
                task->cancel();
            }
        });
        armed.set_value();
    });
    ASSERT_EQ(armed.get_future().wait_for(test::eventTimeout), std::future_status::ready);
    for (int expected = 1; expected <= 3; ++expected) {
        EXPECT_EQ(ticks.pop(), expected);
    }
    std::promise<void> marker;
    auto later = scheduler.schedule(50ms, queue, [&] { marker.set_value(); });
    ASSERT_EQ(marker.get_future().wait_for(test::eventTimeout), std::future_status::ready);
    EXPECT_EQ(ticks.size(), 0U);
}

} // namespace
} // namespace zr
