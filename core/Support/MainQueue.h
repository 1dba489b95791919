#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <thread>

#include "Support/TaskQueue.h"
#include "Support/ThreadSafety.h"

namespace zr {

// The queue on which published state changes and the interface runs. The application
// implements it over the Qt GUI thread; tests use one of the two below.
class MainQueue : public TaskQueue {
public:
    // Whether the calling thread is running one of the process's main queues now, as each one
    // tells it; what a change of published state checks in builds with assertions. In a process
    // without any main queue (a test of one component alone) every thread counts.
    static bool callerIsOnMainQueue();

protected:
    // An implementation joins once it is whole and leaves first thing when it is destroyed.
    // `runsHere` answers isCurrent() without a virtual call, so that a queue being destroyed is
    // never called through its table of virtual functions.
    using RunsHere = bool (*)(const MainQueue& queue);
    void joinRegistry(RunsHere runsHere) const;
    void leaveRegistry() const;
};

// A main queue that runs only when the test says so, for deterministic tests.
// The thread that calls runPending()/runOne() counts as the main thread meanwhile. Between
// runs, the thread that ran it last (at first the one that made it) plays the main thread for
// the check of published changes, as the test driving it does.
class ManualMainQueue final : public MainQueue {
public:
    ManualMainQueue();
    ~ManualMainQueue() override;
    ManualMainQueue(const ManualMainQueue&) = delete;
    ManualMainQueue& operator=(const ManualMainQueue&) = delete;

    void post(Task task) override;
    bool isCurrent() const override;

    // Runs tasks until none is left, including tasks posted while running. Returns how many ran.
    std::size_t runPending();
    // Runs the oldest task, if any.
    bool runOne();
    std::size_t pendingCount() const;

private:
    bool drivenHere() const;

    mutable Mutex mutex_;
    std::deque<Task> tasks_ GUARDED_BY(mutex_);
    std::thread::id runningOn_ GUARDED_BY(mutex_);
    std::thread::id drivenBy_ GUARDED_BY(mutex_) = std::this_thread::get_id();
};

// A main queue with a thread of its own. The destructor runs what is already queued, then joins;
// when the last owner lets go from a task on the queue itself, the thread finishes the queue alone.
class ThreadedMainQueue final : public MainQueue {
public:
    ThreadedMainQueue();
    ~ThreadedMainQueue() override;
    ThreadedMainQueue(const ThreadedMainQueue&) = delete;
    ThreadedMainQueue& operator=(const ThreadedMainQueue&) = delete;

    void post(Task task) override;
    bool isCurrent() const override;

private:
    struct State {
        Mutex mutex;
        std::condition_variable wake;
        std::deque<Task> tasks GUARDED_BY(mutex);
        bool stopping GUARDED_BY(mutex) = false;
    };
    static void run(const std::shared_ptr<State>& state);
    bool runsHere() const;

    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;
};

} // namespace zr
