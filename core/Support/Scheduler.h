#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "Support/Clock.h"
#include "Support/TaskQueue.h"
#include "Support/ThreadSafety.h"

namespace zr {

class IoPool;

// A scheduled task. Cancelling is thread-safe and final; a task already handed to its
// queue may still run, so handlers also check that what they belong to is still current.
class ScheduledTask {
public:
    virtual ~ScheduledTask() = default;
    virtual void cancel() = 0;
};

// Runs tasks later on a given queue. Components take one so that tests run timers in fake time.
class Scheduler {
public:
    virtual ~Scheduler() = default;

    // Posts the task to the queue once the delay has passed.
    virtual std::shared_ptr<ScheduledTask> schedule(Duration delay, std::shared_ptr<TaskQueue> queue, Task task) = 0;

    // Posts the task after the first delay, then every interval until cancelled.
    virtual std::shared_ptr<ScheduledTask> scheduleRepeating(
        Duration firstDelay, Duration interval, std::shared_ptr<TaskQueue> queue, Task task)
        = 0;
};

// Real time, on the timers of a pool's io_context.
class AsioScheduler final : public Scheduler {
public:
    explicit AsioScheduler(IoPool& pool);
    static std::shared_ptr<AsioScheduler> shared();

    std::shared_ptr<ScheduledTask> schedule(Duration delay, std::shared_ptr<TaskQueue> queue, Task task) override;
    std::shared_ptr<ScheduledTask> scheduleRepeating(
        Duration firstDelay, Duration interval, std::shared_ptr<TaskQueue> queue, Task task) override;

private:
    IoPool& pool_;
};

// Fake time: nothing fires until advance() moves the clock past a task's due time.
// Due tasks are posted to their queues in due order (ties in scheduling order).
class FakeScheduler final : public Scheduler {
public:
    explicit FakeScheduler(std::shared_ptr<FakeClock> clock);

    std::shared_ptr<ScheduledTask> schedule(Duration delay, std::shared_ptr<TaskQueue> queue, Task task) override;
    std::shared_ptr<ScheduledTask> scheduleRepeating(
        Duration firstDelay, Duration interval, std::shared_ptr<TaskQueue> queue, Task task) override;

    // Advances the clock step by step to each due time within `by`, posting what falls due.
    void advance(Duration by);
    // Number of tasks scheduled and not yet fired or cancelled.
    std::size_t pendingCount() const;

private:
    struct Entry;
    class Handle;
    using Key = std::pair<MonotonicTime, std::uint64_t>;

    void insert(MonotonicTime due, const std::shared_ptr<Entry>& entry) EXCLUDES(mutex_);

    std::shared_ptr<FakeClock> clock_;
    mutable Mutex mutex_;
    std::map<Key, std::shared_ptr<Entry>> entries_ GUARDED_BY(mutex_);
    std::uint64_t nextID_ GUARDED_BY(mutex_) = 0;
};

} // namespace zr
