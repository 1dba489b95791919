#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "Security/DeviceIdentityManager.h"
#include "Support/MainQueue.h"
#include "Support/Scheduler.h"
#include "Support/ThreadSafety.h"

namespace zr {

// Waits for the identity key while the keyring that holds it is locked. It asks the desktop
// once to unlock the keyring (the keyring's own prompt), then looks again every interval,
// each look on the work queue (a look may wait for the Secret Service, so never on the main
// thread), and calls `ready` on the main queue once the key is in hand. Nothing is ever made
// meanwhile: the device keeps its ID.
class IdentityWait : public std::enable_shared_from_this<IdentityWait> {
public:
    static constexpr std::chrono::milliseconds defaultInterval{2000};

    static std::shared_ptr<IdentityWait> create(std::shared_ptr<DeviceIdentityManager> identity,
        std::shared_ptr<Scheduler> scheduler, std::shared_ptr<TaskQueue> work, std::shared_ptr<MainQueue> mainQueue,
        Duration interval = defaultInterval);
    IdentityWait(const IdentityWait&) = delete;
    IdentityWait& operator=(const IdentityWait&) = delete;
    ~IdentityWait();

    // Starts waiting; `ready` runs once, on the main queue, unless cancelled first.
    void start(std::function<void()> ready);
    // Final: `ready` never runs after it returns on the main thread.
    void cancel();

private:
    IdentityWait(std::shared_ptr<DeviceIdentityManager> identity, std::shared_ptr<Scheduler> scheduler,
        std::shared_ptr<TaskQueue> work, std::shared_ptr<MainQueue> mainQueue, Duration interval);
    void look(); // on the work queue

    std::shared_ptr<DeviceIdentityManager> identity_;
    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<TaskQueue> work_;
    std::shared_ptr<MainQueue> mainQueue_;
    Duration interval_;
    Mutex mutex_;
    std::function<void()> ready_ GUARDED_BY(mutex_);
    std::shared_ptr<ScheduledTask> next_ GUARDED_BY(mutex_);
    bool cancelled_ GUARDED_BY(mutex_) = false;
};

} // namespace zr
