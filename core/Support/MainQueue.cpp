#include "Support/MainQueue.h"

#include <utility>

namespace zr {

void ManualMainQueue::post(Task task)
{
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
}

bool ManualMainQueue::isCurrent() const
{
    std::lock_guard lock(mutex_);
    return runningOn_ == std::this_thread::get_id();
}

bool ManualMainQueue::runOne()
{
    Task task;
    std::thread::id previous;
    {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) {
            return false;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
        previous = std::exchange(runningOn_, std::this_thread::get_id());
    }
    // Restored also when the task throws, so the queue never stays "current" afterwards.
    struct Restore {
        ManualMainQueue& queue;
        std::thread::id previous;
        ~Restore()
        {
            std::lock_guard lock(queue.mutex_);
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
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

ThreadedMainQueue::ThreadedMainQueue() : thread_([state = state_] { run(state); })
{
}

ThreadedMainQueue::~ThreadedMainQueue()
{
    {
        std::lock_guard lock(state_->mutex);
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
        std::lock_guard lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_one();
}

bool ThreadedMainQueue::isCurrent() const
{
    return std::this_thread::get_id() == thread_.get_id();
}

void ThreadedMainQueue::run(const std::shared_ptr<State>& state)
{
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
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
