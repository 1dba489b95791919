#pragma once

#include <condition_variable>
#include <functional>
#include <thread>
#include <vector>

#include "Support/ThreadSafety.h"

namespace zr {

// Lets a handler be withdrawn from another thread: once close() returns, no call through
// the gate is running or will start. close() waits for calls running on other threads; a
// call running on the closing thread itself (a handler that withdraws itself) finishes
// after close() returns. No lock is held while the handler runs.
class HandlerGate {
public:
    // Runs `call` unless the gate is closed; false when it was closed.
    bool run(const std::function<void()>& call);
    // True when no call runs on the calling thread either, so the handler may be let go.
    bool close();
    bool isClosed() const;

private:
    mutable Mutex mutex_;
    std::condition_variable finished_;
    std::vector<std::thread::id> running_ GUARDED_BY(mutex_);
    bool closed_ GUARDED_BY(mutex_) = false;
};

} // namespace zr
