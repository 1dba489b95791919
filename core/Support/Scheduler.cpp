/*
 * Runs tasks later on a given queue, either by real timers on an io_context or by a fake clock
 * that is stepped by hand. In both, the timing side only posts a closure to the target queue, and
 * that closure looks at the cancelled flag again, so a cancel that lands between posting and
 * running still stops the task. A real timer keeps itself alive through the shared pointers in its
 * handlers, while the fake scheduler owns its entries in a map ordered by due time and gives out
 * weak handles. A repeating task is armed or inserted anew after each firing.
 */
#include "Support/Scheduler.h"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

#include "Support/SerialQueue.h"

namespace zr {

namespace {

// Has to be owned by a shared_ptr, since arm() and fire() call shared_from_this(). Dropping the
// returned handle does not cancel the timer, because the pending wait holds a reference too.
class AsioTimerTask final : public ScheduledTask, public std::enable_shared_from_this<AsioTimerTask> {
public:
    AsioTimerTask(boost::asio::io_context& context, Duration interval, std::shared_ptr<TaskQueue> queue, Task task)
        : timer_(context)
        , interval_(interval)
        , queue_(std::move(queue))
        , task_(std::move(task))
    {
    }

    void arm(Duration delay)
    {
        MutexLock lock(mutex_);
        // fire() releases the lock before it arms the next wait. A cancel that comes in that gap
        // is seen here; without this check the new wait would bring the timer back.
        if (cancelled_) {
            return;
        }
        timer_.expires_after(delay);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            // A cancelled wait completes with an error, so nothing is posted and the handler's
            // reference goes away.
            if (!error) {
                self->fire();
            }
        });
    }

    void cancel() override
    {
        MutexLock lock(mutex_);
        // The flag is needed besides the timer's own cancel, which cannot recall a handler already
        // queued with success.
        cancelled_ = true;
        timer_.cancel();
    }

private:
    void fire()
    {
        {
            MutexLock lock(mutex_);
            if (cancelled_) {
                return;
            }
        }
        // The handed-over task holds the timer: a caller may drop its handle, and the timer's
        // own handler lets go once this returns.
        queue_->post([self = shared_from_this()] { self->runTask(); });
        // The next wait counts from this moment, not from the last due time, so late handlers
        // shift the later firings.
        if (interval_ > Duration::zero()) {
            arm(interval_);
        }
    }

    void runTask()
    {
        {
            MutexLock lock(mutex_);
            if (cancelled_) {
                return;
            }
        }
        // Called with the mutex released, so the task may cancel its own timer.
        task_();
    }

    Mutex mutex_; // the timer object is not thread-safe; cancel() may come from any thread
    boost::asio::steady_timer timer_ GUARDED_BY(mutex_);
    Duration interval_;
    std::shared_ptr<TaskQueue> queue_;
    Task task_;
    bool cancelled_ GUARDED_BY(mutex_) = false;
};

} // namespace

AsioScheduler::AsioScheduler(IoPool& pool) : pool_(pool)
{
}

std::shared_ptr<AsioScheduler> AsioScheduler::shared()
{
    static const auto scheduler = std::make_shared<AsioScheduler>(IoPool::shared());
    return scheduler;
}

std::shared_ptr<ScheduledTask> AsioScheduler::schedule(Duration delay, std::shared_ptr<TaskQueue> queue, Task task)
{
    auto timer = std::make_shared<AsioTimerTask>(pool_.context(), Duration::zero(), std::move(queue), std::move(task));
    timer->arm(delay);
    return timer;
}

std::shared_ptr<ScheduledTask> AsioScheduler::scheduleRepeating(
    Duration firstDelay, Duration interval, std::shared_ptr<TaskQueue> queue, Task task)
{
    // fire() takes a zero interval for a one-shot, so the interval is raised to at least one tick.
    auto timer = std::make_shared<AsioTimerTask>(
        pool_.context(), std::max(interval, Duration(1)), std::move(queue), std::move(task));
    timer->arm(firstDelay);
    return timer;
}

struct FakeScheduler::Entry {
    std::uint64_t id = 0;
    Duration interval{};
    std::shared_ptr<TaskQueue> queue;
    Task task;
    // Atomic because a handle sets it without holding the scheduler's mutex.
    std::atomic<bool> cancelled{false};
};

// Cancelling only marks the entry; the scheduler drops marked entries itself, so a handle
// may outlive its scheduler.
class FakeScheduler::Handle final : public ScheduledTask {
public:
    explicit Handle(std::weak_ptr<Entry> entry) : entry_(std::move(entry)) { }
    void cancel() override
    {
        if (auto entry = entry_.lock()) {
            entry->cancelled = true;
        }
    }

private:
    std::weak_ptr<Entry> entry_;
};

FakeScheduler::FakeScheduler(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock))
{
}

std::shared_ptr<ScheduledTask> FakeScheduler::schedule(Duration delay, std::shared_ptr<TaskQueue> queue, Task task)
{
    // The zero interval makes it a one-shot: advance() does not insert it again.
    return scheduleRepeating(delay, Duration::zero(), std::move(queue), std::move(task));
}

std::shared_ptr<ScheduledTask> FakeScheduler::scheduleRepeating(
    Duration firstDelay, Duration interval, std::shared_ptr<TaskQueue> queue, Task task)
{
    auto entry = std::make_shared<Entry>();
    entry->interval = interval;
    entry->queue = std::move(queue);
    entry->task = std::move(task);
    // A negative delay counts as due now, but the task is still posted only by the next advance(),
    // for which advance(0) is enough.
    insert(clock_->monotonicNow() + std::max(firstDelay, Duration::zero()), entry);
    return std::make_shared<Handle>(entry);
}

void FakeScheduler::insert(MonotonicTime due, const std::shared_ptr<Entry>& entry)
{
    MutexLock lock(mutex_);
    // A new id for each insertion, so a repeating entry goes behind those already waiting for the
    // same due time.
    entry->id = nextID_++;
    entries_.emplace(Key{due, entry->id}, entry);
}

void FakeScheduler::advance(Duration by)
{
    // Fixed before the loop moves the clock. With a first delay and interval of 10, advance(25)
    // from 0 posts at 10 and 20, leaves 30 in the map and ends at 25.
    const MonotonicTime target = clock_->monotonicNow() + by;
    for (;;) {
        std::shared_ptr<Entry> entry;
        MonotonicTime due;
        {
            MutexLock lock(mutex_);
            // Dropped before the front is looked at, so a cancelled entry does not stop the clock
            // at its due time.
            std::erase_if(entries_, [](const auto& item) { return item.second->cancelled.load(); });
            if (entries_.empty() || entries_.begin()->first.first > target) {
                break;
            }
            due = entries_.begin()->first.first;
            entry = entries_.begin()->second;
            entries_.erase(entries_.begin());
        }
        const MonotonicTime now = clock_->monotonicNow();
        if (due > now) {
            clock_->advance(due - now);
        }
        entry->queue->post([entry] {
            if (!entry->cancelled) {
                entry->task();
            }
        });
        if (entry->interval > Duration::zero() && !entry->cancelled) {
            insert(due + entry->interval, entry);
        }
    }
    const MonotonicTime now = clock_->monotonicNow();
    if (target > now) {
        clock_->advance(target - now);
    }
}

std::size_t FakeScheduler::pendingCount() const
{
    MutexLock lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const auto& item) { return !item.second->cancelled; }));
}

} // namespace zr
