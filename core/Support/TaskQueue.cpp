/*
 * Lets a caller wait for a task on another queue, handing back the exception if the task throws
 * one.
 */
#include "Support/TaskQueue.h"

#include <future>

namespace zr {

void runSync(TaskQueue& queue, const Task& task)
{
    if (queue.isCurrent()) {
        task();
        return;
    }
    std::promise<void> done;
    // Capturing by reference works because this frame waits for the result.
    queue.post([&] {
        try {
            task();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

} // namespace zr
