#pragma once

#include <functional>
#include <memory>

#include "Models/NetworkPath.h"
#include "Support/TaskQueue.h"

namespace zr {

// Watches the machine's network path.
class NetworkPathMonitor {
public:
    using UpdateHandler = std::function<void(const NetworkPath&)>;

    virtual ~NetworkPathMonitor() = default;

    // Calls the handler on `queue` with the current path, then again after each change of
    // it (changes that follow each other closely are reported once). Starts once.
    virtual void start(std::shared_ptr<TaskQueue> queue, UpdateHandler handler) = 0;
    // Once this returns the handler is not called again and has been let go. Final.
    virtual void cancel() = 0;
};

} // namespace zr
