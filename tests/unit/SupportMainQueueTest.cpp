#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Support/MainQueue.h"
#include "Support/TaskQueue.h"
#include "support/Sync.h"

namespace zr {
namespace {

TEST(ManualMainQueue, RunsTasksInPostOrderIncludingThosePostedWhileRunning)
{
    ManualMainQueue queue;
    std::vector<int> ran;
    queue.post([&] {
        ran.push_back(1);
        queue.post([&] { ran.push_back(3); });
    });
    queue.post([&] { ran.push_back(2); });
    EXPECT_TRUE(ran.empty()); // posting never runs anything
    EXPECT_EQ(queue.pendingCount(), 2U);

    EXPECT_EQ(queue.runPending(), 3U);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(queue.runPending(), 0U);
}

TEST(ManualMainQueue, RunOneRunsOnlyTheOldestTask)
{
    ManualMainQueue queue;
    std::vector<int> ran;
    queue.post([&] { ran.push_back(1); });
    queue.post([&] { ran.push_back(2); });
    EXPECT_TRUE(queue.runOne());
    EXPECT_EQ(ran, std::vector<int>{1});
    EXPECT_EQ(queue.pendingCount(), 1U);
    EXPECT_TRUE(queue.runOne());
    EXPECT_FALSE(queue.runOne());
}

TEST(ManualMainQueue, IsCurrentOnlyInsideItsOwnTasks)
{
    ManualMainQueue queue;
    ManualMainQueue other;
    std::vector<bool> seen;
    queue.post([&] {
        seen.push_back(queue.isCurrent());
        seen.push_back(other.isCurrent());
        // A nested run of another queue makes that one current, and this one again afterwards.
        other.post([&] { seen.push_back(other.isCurrent()); });
        other.runPending();
        seen.push_back(queue.isCurrent());
    });
    EXPECT_FALSE(queue.isCurrent());
    queue.runPending();
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true, true}));
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_FALSE(other.isCurrent());
}

TEST(ManualMainQueue, ATaskThatThrowsLeavesTheQueueUsable)
{
    ManualMainQueue queue;
    bool laterRan = false;
    queue.post([] { throw std::runtime_error("failed"); });
    queue.post([&] { laterRan = true; });
    EXPECT_THROW(queue.runOne(), std::runtime_error);
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_EQ(queue.runPending(), 1U);
    EXPECT_TRUE(laterRan);
}

TEST(ManualMainQueue, IsNotCurrentOnAnotherThreadWhileRunning)
{
    ManualMainQueue queue;
    bool currentElsewhere = true;
    queue.post([&] { std::thread([&] { currentElsewhere = queue.isCurrent(); }).join(); });
    queue.runPending();
    EXPECT_FALSE(currentElsewhere);
}

TEST(ThreadedMainQueue, RunsTasksInOrderOnItsOwnThread)
{
    test::EventQueue<int> ran;
    std::promise<std::thread::id> firstThread;
    std::promise<std::thread::id> lastThread;
    {
        ThreadedMainQueue queue;
        EXPECT_FALSE(queue.isCurrent());
        queue.post([&] {
            EXPECT_TRUE(queue.isCurrent());
            firstThread.set_value(std::this_thread::get_id());
        });
        for (int i = 0; i < 100; ++i) {
            queue.post([&ran, i] { ran.push(i); });
        }
        queue.post([&] { lastThread.set_value(std::this_thread::get_id()); });
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(ran.pop(), i);
        }
        auto last = lastThread.get_future();
        ASSERT_EQ(last.wait_for(test::eventTimeout), std::future_status::ready);
        const auto thread = firstThread.get_future().get();
        EXPECT_EQ(last.get(), thread);
        EXPECT_NE(thread, std::this_thread::get_id());
    }
}

TEST(ThreadedMainQueue, DestructionRunsWhatIsAlreadyQueued)
{
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    int ran = 0;
    {
        ThreadedMainQueue queue;
        queue.post([open] { open.wait(); }); // holds the queue while more is posted
        for (int i = 0; i < 10; ++i) {
            queue.post([&ran] { ++ran; });
        }
        gate.set_value();
    }
    EXPECT_EQ(ran, 10);
}

// An object that owns the queue may be let go by a task on that queue: the thread cannot join
// itself, so it finishes what is queued on its own.
TEST(ThreadedMainQueue, LastOwnerMayLetGoFromATaskOnTheQueue)
{
    auto queue = std::make_shared<ThreadedMainQueue>();
    auto* const raw = queue.get();
    std::promise<void> posted;
    raw->post([&queue, ready = posted.get_future().share()] {
        ready.wait();
        queue.reset();
    });
    // Owned by the task, so nothing it touches goes away while it sets the value.
    auto finished = std::make_shared<std::promise<void>>();
    auto done = finished->get_future();
    raw->post([finished] { finished->set_value(); });
    posted.set_value();
    EXPECT_EQ(done.wait_for(test::eventTimeout), std::future_status::ready);
    EXPECT_EQ(queue, nullptr);
}

// What the check of published changes asks: only the main queue's own thread may change them.
TEST(MainQueue, OnlyTheThreadPlayingTheMainThreadIsOnTheMainQueue)
{
    const auto onOtherThread = [] { return std::async(std::launch::async, &MainQueue::callerIsOnMainQueue).get(); };
    EXPECT_TRUE(MainQueue::callerIsOnMainQueue()); // no main queue at all: a component tested alone
    {
        ManualMainQueue manual;
        EXPECT_TRUE(MainQueue::callerIsOnMainQueue()); // the thread that drives it
        EXPECT_FALSE(onOtherThread());
        bool inTask = false;
        manual.post([&] { inTask = MainQueue::callerIsOnMainQueue(); });
        std::async(std::launch::async, [&] { manual.runPending(); }).get();
        EXPECT_TRUE(inTask);
        EXPECT_FALSE(MainQueue::callerIsOnMainQueue()); // another thread drives it now
    }
    {
        ThreadedMainQueue threaded;
        EXPECT_FALSE(MainQueue::callerIsOnMainQueue());
        std::promise<bool> inTask;
        threaded.post([&] { inTask.set_value(MainQueue::callerIsOnMainQueue()); });
        EXPECT_TRUE(inTask.get_future().get());
    }
    EXPECT_TRUE(MainQueue::callerIsOnMainQueue());
}

TEST(RunSync, WaitsForTheTaskAndPassesItsExceptionOn)
{
    ThreadedMainQueue queue;
    bool ranOnQueue = false;
    runSync(queue, [&] { ranOnQueue = queue.isCurrent(); });
    EXPECT_TRUE(ranOnQueue);

    EXPECT_THROW(runSync(queue, [] { throw std::runtime_error("failed"); }), std::runtime_error);

    // From the queue itself it runs inline instead of waiting for itself.
    std::promise<std::vector<int>> order;
    queue.post([&] {
        std::vector<int> steps;
        runSync(queue, [&] { steps.push_back(1); });
        steps.push_back(2);
        order.set_value(steps);
    });
    auto result = order.get_future();
    ASSERT_EQ(result.wait_for(test::eventTimeout), std::future_status::ready);
    EXPECT_EQ(result.get(), (std::vector<int>{1, 2}));
}

} // namespace
} // namespace zr
