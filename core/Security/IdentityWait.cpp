#include "Security/IdentityWait.h"

#include "Support/Log.h"

namespace zr {

namespace {

const Log identityWaitLog("identity");

} // namespace

std::shared_ptr<IdentityWait> IdentityWait::create(std::shared_ptr<DeviceIdentityManager> identity,
    std::shared_ptr<Scheduler> scheduler, std::shared_ptr<TaskQueue> work, std::shared_ptr<MainQueue> mainQueue,
    Duration interval)
{
    return std::shared_ptr<IdentityWait>(
        new IdentityWait(std::move(identity), std::move(scheduler), std::move(work), std::move(mainQueue), interval));
}

IdentityWait::IdentityWait(std::shared_ptr<DeviceIdentityManager> identity, std::shared_ptr<Scheduler> scheduler,
    std::shared_ptr<TaskQueue> work, std::shared_ptr<MainQueue> mainQueue, Duration interval)
    : identity_(std::move(identity))
    , scheduler_(std::move(scheduler))
    , work_(std::move(work))
    , mainQueue_(std::move(mainQueue))
    , interval_(interval)
{
}

IdentityWait::~IdentityWait()
{
    cancel();
}

void IdentityWait::start(std::function<void()> ready)
{
    {
        MutexLock lock(mutex_);
        ready_ = std::move(ready);
    }
    work_->post([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        // The keyring's own prompt, once: the user may also unlock it elsewhere meanwhile.
        if (self->identity_->requestKeyringUnlock()) {
            identityWaitLog.info("waiting for the keyring to be unlocked");
        }
        self->look();
    });
}

void IdentityWait::cancel()
{
    std::shared_ptr<ScheduledTask> next;
    {
        MutexLock lock(mutex_);
        cancelled_ = true;
        ready_ = nullptr;
        next = std::move(next_);
    }
    if (next) {
        next->cancel();
    }
}

void IdentityWait::look()
{
    {
        MutexLock lock(mutex_);
        if (cancelled_) {
            return;
        }
    }
    if (identity_->tryLoadIdentity() == DeviceIdentityManager::IdentityState::ready) {
        mainQueue_->post([weak = weak_from_this()] {
            const auto self = weak.lock();
            if (!self) {
                return;
            }
            std::function<void()> ready;
            {
                MutexLock lock(self->mutex_);
                if (self->cancelled_) {
                    return;
                }
                ready = std::move(self->ready_);
                self->ready_ = nullptr;
            }
            if (ready) {
                ready();
            }
        });
        return;
    }
    auto next = scheduler_->schedule(interval_, work_, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->look();
        }
    });
    {
        MutexLock lock(mutex_);
        if (!cancelled_) {
            next_ = std::move(next);
            return;
        }
    }
    next->cancel();
}

} // namespace zr
