/*
 * Runs posted tasks in the order they came, either when a caller steps the queue or on a thread
 * the queue owns, and answers whether the calling thread counts as a main thread. Each concrete
 * queue enters a process-wide registry in its constructor and leaves it at the start of its
 * destructor. Tasks are taken off under the queue's mutex but run with it released, so a task may
 * post more work.
 */
#include "Support/MainQueue.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace zr {

namespace {

struct Registry {
    Mutex mutex;
    std::vector<std::pair<const MainQueue*, bool (*)(const MainQueue&)>> queues GUARDED_BY(mutex);
};

Registry& registry()
{
    // Built on first use, before the first queue's constructor ends, so it also outlives queues
    // with static storage.
    static Registry instance;
    return instance;
}

} // namespace

bool MainQueue::callerIsOnMainQueue()
{
    Registry& live = registry();
    // Held across the callbacks, so leaveRegistry() waits for a check in progress and no entry is
    // called once its queue has left. A callback may lock its queue's own mutex, so never enter
    // the registry with that mutex held.
    MutexLock lock(live.mutex);
    return live.queues.empty() || std::any_of(live.queues.begin(), live.queues.end(), [](const auto& entry) {
        return entry.second(*entry.first);
    });
}

void MainQueue::joinRegistry(RunsHere runsHere) const
{
    Registry& live = registry();
    MutexLock lock(live.mutex);
    live.queues.emplace_back(this, runsHere);
}

void MainQueue::leaveRegistry() const
{
    Registry& live = registry();
    MutexLock lock(live.mutex);
    std::erase_if(live.queues, [this](const auto& entry) { return entry.first == this; });
}

ManualMainQueue::ManualMainQueue()
{
    joinRegistry([](const MainQueue& queue) { return static_cast<const ManualMainQueue&>(queue).drivenHere(); });
}

ManualMainQueue::~ManualMainQueue()
{
    leaveRegistry();
}

bool ManualMainQueue::drivenHere() const
{
    const auto self = std::this_thread::get_id();
    MutexLock lock(mutex_);
    // A default id in runningOn_ means no task is running; only then does the last driving thread
    // count.
    return runningOn_ == self || (runningOn_ == std::thread::id() && drivenBy_ == self);
}

void ManualMainQueue::post(Task task)
{
    MutexLock lock(mutex_);
    tasks_.push_back(std::move(task));
}

bool ManualMainQueue::isCurrent() const
{
    MutexLock lock(mutex_);
    return runningOn_ == std::this_thread::get_id();
}

bool ManualMainQueue::runOne()
{
    Task task;
    std::thread::id previous;
    {
        MutexLock lock(mutex_);
        if (tasks_.empty()) {
            return false;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
        // A task may call runOne() itself; the saved id lets the inner call put back the outer
        // run's thread instead of clearing it.
        previous = std::exchange(runningOn_, std::this_thread::get_id());
        drivenBy_ = runningOn_;
    }
    // Restored also when the task throws, so the queue never stays "current" afterwards.
    struct Restore {
        ManualMainQueue& queue;
        std::thread::id previous;
        ~Restore()
        {
            MutexLock lock(queue.mutex_);
            queue.runningOn_ = previous;
        }
    } restore{*this, previous};
    task();
    return true;
}

std::size_t ManualMainQueue::runPending()
{
    std::size_t count = 0;
    while (runOne()) {
        ++count;
    }
    return count;
}

std::size_t ManualMainQueue::pendingCount() const
{
    MutexLock lock(mutex_);
    return tasks_.size();
}

// The lambda holds its own reference to the state, so the loop can outlive this object after a
// detach. state_ must stay declared before thread_, or the capture would read it before it exists.
ThreadedMainQueue::ThreadedMainQueue() : thread_([state = state_] { run(state); })
{
    joinRegistry([](const MainQueue& queue) { return static_cast<const ThreadedMainQueue&>(queue).runsHere(); });
}

ThreadedMainQueue::~ThreadedMainQueue()
{
    leaveRegistry();
    {
        // Setting the flag under the mutex keeps the worker from missing it between testing its
        // condition and going to sleep. The lock must end before join(), because the worker needs
        // it to finish.
        MutexLock lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_one();
    if (isCurrent()) {
        thread_.detach(); // a thread cannot join itself; it owns its state and ends on its own
    } else {
        thread_.join();
    }
}

void ThreadedMainQueue::post(Task task)
{
    {
        MutexLock lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_one();
}

bool ThreadedMainQueue::isCurrent() const
{
    return runsHere();
}

bool ThreadedMainQueue::runsHere() const
{
    return std::this_thread::get_id() == thread_.get_id();
}

void ThreadedMainQueue::run(const std::shared_ptr<State>& state)
{
    MutexLock lock(state->mutex);
    for (;;) {
        while (!state->stopping && state->tasks.empty()) {
            state->wake.wait(lock.native());
        }
        // Stopping alone does not end the loop: with two tasks left and none added, both run and
        // the third pass returns.
        if (state->tasks.empty()) {
            return; // stopping, and everything queued has run
        }
        Task task = std::move(state->tasks.front());
        state->tasks.pop_front();
        lock.unlock();
        task();
        task = nullptr; // what the task held goes now, not under the lock
        lock.lock();
    }
}

} // namespace zr
