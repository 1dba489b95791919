/*
 * Checks that a serial queue runs its tasks one at a time and in order on a shared pool, knows
 * when it is current, and does not block other queues. Tasks report back through promises, and the
 * test thread waits on their futures with a timeout, so a stalled queue fails the test instead of
 * hanging it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include "Support/SerialQueue.h"
#include "support/Sync.h"

namespace zr {
namespace {

class SerialQueueTest : public ::testing::Test {
protected:
    // Belongs to the fixture, so it outlives the queue handles held by the test bodies.
    IoPool pool{4};
};

TEST_F(SerialQueueTest, RunsTasksOneAtATimeInPostOrder)
{
    auto queue = SerialQueue::create("test.serial", pool);
    EXPECT_EQ(queue->label(), "test.serial");
    constexpr int taskCount = 2000;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    // Needs no lock: the test thread reads it only after the promise set by the last task is
    // ready.
    std::vector<int> order; // touched only by the queue's tasks
    std::promise<void> done;
    for (int i = 0; i < taskCount; ++i) {
        queue->post([&, i] {
            // The returned count is the one before the increment, so anything but zero means
            // another task is still between the two counter updates.
            if (inside.fetch_add(1) != 0) {
                overlapped = true;
            }
            order.push_back(i);
            inside.fetch_sub(1);
            if (i == taskCount - 1) {
                done.set_value();
            }
        });
    }
    ASSERT_EQ(done.get_future().wait_for(test::eventTimeout), std::future_status::ready);
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(taskCount));
    for (int i = 0; i < taskCount; ++i) {
        ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
    }
}

TEST_F(SerialQueueTest, IsCurrentOnlyOnItsOwnTasks)
{
    auto queue = SerialQueue::create("test.a", pool);
    auto other = SerialQueue::create("test.b", pool);
    EXPECT_FALSE(queue->isCurrent());
    std::promise<std::pair<bool, bool>> seen;
    queue->post([&] { seen.set_value({queue->isCurrent(), other->isCurrent()}); });
    auto result = seen.get_future();
    ASSERT_EQ(result.wait_for(test::eventTimeout), std::future_status::ready);
    EXPECT_EQ(result.get(), std::make_pair(true, false));
}

TEST_F(SerialQueueTest, ABusyQueueDoesNotHoldUpAnother)
{
    auto blocked = SerialQueue::create("test.blocked", pool);
    auto free = SerialQueue::create("test.free", pool);
    // If one queue held up the other, this would not be set until the inner wait had timed out,
    // and the result would be false.
    std::promise<void> release;
    std::promise<bool> finished;
    // The first queue waits for something only the second queue's task provides.
    blocked->post(
        [&] { finished.set_value(release.get_future().wait_for(test::eventTimeout) == std::future_status::ready); });
    free->post([&] { release.set_value(); });
    auto result = finished.get_future();
    // Waits twice as long as the task inside, so a timeout there arrives as a false result before
    // this wait gives up.
    ASSERT_EQ(result.wait_for(test::eventTimeout * 2), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

} // namespace
} // namespace zr
