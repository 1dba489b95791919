/*
 * Records one thread id per running call, so that closing can tell its own thread's calls from
 * those it must wait for.
 */
#include "Platform/HandlerGate.h"

#include <algorithm>

namespace zr {

bool HandlerGate::run(const std::function<void()>& call)
{
    const auto self = std::this_thread::get_id();
    {
        MutexLock lock(mutex_);
        if (closed_) {
            return false;
        }
        // Same lock as the closed_ check, so close() either refuses this call or sees it.
        running_.push_back(self);
    }
    struct Leave {
        HandlerGate& gate;
        std::thread::id self;
        ~Leave()
        {
            MutexLock lock(gate.mutex_);
            // Drops a single entry, also when call() throws; nested runs on one thread each have
            // their own.
            gate.running_.erase(std::find(gate.running_.begin(), gate.running_.end(), self));
            gate.finished_.notify_all();
        }
    } leave{*this, self};
    call();
    return true;
}

bool HandlerGate::close()
{
    const auto self = std::this_thread::get_id();
    MutexLock lock(mutex_);
    closed_ = true;
    // Waiting for this thread's own entry would deadlock.
    while (!std::all_of(running_.begin(), running_.end(), [&](std::thread::id id) { return id == self; })) {
        finished_.wait(lock.native());
    }
    return running_.empty();
}

bool HandlerGate::isClosed() const
{
    MutexLock lock(mutex_);
    return closed_;
}

} // namespace zr
