#pragma once

#include <functional>

namespace zr {

using Task = std::function<void()>;

// A serial executor: tasks posted to it run one at a time, in the order posted.
class TaskQueue {
public:
    virtual ~TaskQueue() = default;

    // Thread-safe. The task runs later, never inside this call.
    virtual void post(Task task) = 0;

    // True while the calling thread is running a task of this queue.
    virtual bool isCurrent() const = 0;
};

// Runs the task on the queue and waits for it; runs it inline when already on the queue.
// Must not be called from a thread the queue itself is waiting for.
void runSync(TaskQueue& queue, const Task& task);

} // namespace zr
