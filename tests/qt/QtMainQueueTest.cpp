// The main queue over the Qt event loop, fed in real time from many threads at once, directly
// and through the real scheduler with handles nobody keeps, as the engine and the screens do.
#include "QtMainQueue.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Support/Scheduler.h"
#include "Support/SerialQueue.h"

namespace zr {
namespace {

using namespace std::chrono_literals;

constexpr int threadCount = 8;
constexpr int perThread = 63; // 504 in all

// What ran, in order, and whether each ran on the event loop's thread.
struct Ran {
    std::mutex mutex;
    std::vector<int> order;
    bool allOnMainThread = true;

    void record(int index)
    {
        std::lock_guard lock(mutex);
        order.push_back(index);
        allOnMainThread = allOnMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return order.size();
    }
};

// Runs the event loop until `count` tasks have run, or fails after a generous deadline.
bool pumpUntilRan(Ran& ran, std::size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (ran.count() < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

void fromManyThreads(const std::function<void(int index)>& each)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                each(t * perThread + i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

void expectEachRanOnceOnTheMainThread(Ran& ran)
{
    QCoreApplication::processEvents(); // anything still queued would run now
    std::lock_guard lock(ran.mutex);
    EXPECT_TRUE(ran.allOnMainThread);
    std::vector<int> times(threadCount * perThread, 0);
    for (const int index : ran.order) {
        ++times[static_cast<std::size_t>(index)];
    }
    for (std::size_t index = 0; index < times.size(); ++index) {
        ASSERT_EQ(times[index], 1) << index;
    }
}

TEST(QtMainQueue, TasksPostedFromManyThreadsRunOnceEachInTheirThreadsOrder)
{
    auto queue = std::make_shared<QtMainQueue>();
    auto ran = std::make_shared<Ran>();
    fromManyThreads([&](int index) { queue->post([ran, index] { ran->record(index); }); });
    ASSERT_TRUE(pumpUntilRan(*ran, threadCount * perThread));
    expectEachRanOnceOnTheMainThread(*ran);
    std::lock_guard lock(ran->mutex);
    std::vector<int> last(threadCount, -1);
    for (const int index : ran->order) {
        auto& previous = last[static_cast<std::size_t>(index / perThread)];
        EXPECT_GT(index, previous);
        previous = index;
    }
}

TEST(QtMainQueue, TasksScheduledFromManyThreadsWithDroppedHandlesRunOnceEach)
{
    IoPool pool(4);
    AsioScheduler scheduler(pool);
    auto queue = std::make_shared<QtMainQueue>();
    auto ran = std::make_shared<Ran>();
    fromManyThreads([&](int index) {
        scheduler.schedule(std::chrono::microseconds(index % 7 * 300), queue, [ran, index] { ran->record(index); });
    });
    ASSERT_TRUE(pumpUntilRan(*ran, threadCount * perThread));
    expectEachRanOnceOnTheMainThread(*ran);
}

} // namespace
} // namespace zr
