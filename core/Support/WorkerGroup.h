#pragma once

#include <condition_variable>
#include <thread>
#include <type_traits>
#include <vector>

#include "Support/ThreadSafety.h"

namespace zr {

// A few threads, started once, that share the parts of one job with the caller: run() hands
// out parts 0..count-1 to whoever is free (the calling thread included) and returns once
// every part is done. For work split into bands that repeats many times a second, where
// starting threads per job would cost more than the job. One run() at a time.
class WorkerGroup {
public:
    // `helpers` threads besides the caller; 0 runs every part on the caller.
    explicit WorkerGroup(int helpers);
    ~WorkerGroup(); // joins the helpers
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;

    int helpers() const { return static_cast<int>(threads_.size()); }

    // `part(index)` must not throw.
    template <class Part> void run(int count, Part&& part)
    {
        using Stored = std::remove_reference_t<Part>;
        runParts(
            count, [](void* context, int index) { (*static_cast<Stored*>(context))(index); },
            const_cast<void*>(static_cast<const void*>(&part))); // NOLINT: handed back to `part` only
    }

private:
    using PartFunction = void (*)(void*, int);
    void runParts(int count, PartFunction function, void* context);
    void helperLoop();

    Mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    // The current job. Parts are claimed under the lock, so a helper that wakes late can only
    // ever claim a part of the job still running.
    PartFunction function_ GUARDED_BY(mutex_) = nullptr;
    void* context_ GUARDED_BY(mutex_) = nullptr;
    int count_ GUARDED_BY(mutex_) = 0;
    int next_ GUARDED_BY(mutex_) = 0;
    int completed_ GUARDED_BY(mutex_) = 0;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::vector<std::thread> threads_;
};

} // namespace zr
