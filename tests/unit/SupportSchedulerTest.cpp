#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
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
    IoPool pool{2};
    AsioScheduler scheduler{pool};
    std::shared_ptr<SerialQueue> queue = SerialQueue::create("test.scheduler", pool);
};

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
