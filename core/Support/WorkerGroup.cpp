/*
 * Shares the parts of one job between the calling thread and a fixed set of helpers. runParts()
 * publishes the job under the mutex; both sides then claim indices from next_ and count finished
 * parts in completed_, releasing the mutex while a part runs.
 */
#include "Support/WorkerGroup.h"

namespace zr {

WorkerGroup::WorkerGroup(int helpers)
{
    threads_.reserve(static_cast<std::size_t>(helpers > 0 ? helpers : 0));
    for (int i = 0; i < helpers; ++i) {
        threads_.emplace_back([this] { helperLoop(); });
    }
}

WorkerGroup::~WorkerGroup()
{
    {
        // Set under the mutex, so a helper that has just tested stopping_ cannot go to sleep after
        // the notification.
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
}

void WorkerGroup::runParts(int count, PartFunction function, void* context)
{
    if (threads_.empty() || count <= 1) {
        for (int index = 0; index < count; ++index) {
            function(context, index);
        }
        return;
    }
    MutexLock lock(mutex_);
    function_ = function;
    context_ = context;
    count_ = count;
    next_ = 0;
    completed_ = 0;
    lock.unlock();
    wake_.notify_all();
    lock.lock();
    // The caller works too, so a job never waits for a helper to wake when the caller is free.
    while (next_ < count_) {
        const int index = next_++;
        lock.unlock();
        function(context, index);
        lock.lock();
        ++completed_;
    }
    while (completed_ != count_) {
        done_.wait(lock.native());
    }
    function_ = nullptr;
    context_ = nullptr;
    count_ = 0;
    next_ = 0;
}

void WorkerGroup::helperLoop()
{
    MutexLock lock(mutex_);
    for (;;) {
        while (!stopping_ && next_ >= count_) {
            wake_.wait(lock.native());
        }
        if (stopping_) {
            return;
        }
        const int index = next_++;
        const PartFunction function = function_;
        void* const context = context_;
        lock.unlock();
        function(context, index);
        lock.lock();
        // With count 3, next_ may reach 3 while completed_ is still 2; the helper finishing last
        // wakes the caller, which needs no signal for its own parts.
        if (++completed_ == count_) {
            done_.notify_one();
        }
    }
}

} // namespace zr
