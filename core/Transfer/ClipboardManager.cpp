/*
 * Watches the local clipboard, reports new text to a handler and puts text from the peer onto the
 * clipboard. A repeating timer posts each check to the main queue, where the pasteboard is used
 * and lastChangeCount_ is touched, so that field needs no lock. lock_ covers the active flag, the
 * handler and the two remembered texts, and is released before the handler or the pasteboard is
 * called. Posted work holds weak pointers, since the object may be destroyed first.
 */
#include "Transfer/ClipboardManager.h"

#include <condition_variable>

namespace zr {

// One waiting syncNow() call. The caller and the posted check both own it, so it stays valid if
// the caller gives up first. started and done only go from false to true, and result counts only
// once done is set.
struct ClipboardManager::SyncRequest {
    Mutex mutex;
    std::condition_variable changed;
    bool started GUARDED_BY(mutex) = false;
    bool done GUARDED_BY(mutex) = false;
    bool result GUARDED_BY(mutex) = false;
};

std::shared_ptr<ClipboardManager> ClipboardManager::create(std::shared_ptr<MainQueue> mainQueue,
    std::shared_ptr<Pasteboard> pasteboard, std::shared_ptr<Scheduler> scheduler, std::shared_ptr<TaskQueue> queue)
{
    return std::shared_ptr<ClipboardManager>(
        new ClipboardManager(std::move(mainQueue), std::move(pasteboard), std::move(scheduler), std::move(queue)));
}

ClipboardManager::ClipboardManager(std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<Pasteboard> pasteboard,
    std::shared_ptr<Scheduler> scheduler, std::shared_ptr<TaskQueue> queue)
    : mainQueue_(std::move(mainQueue))
    , pasteboard_(std::move(pasteboard))
    , scheduler_(std::move(scheduler))
    , queue_(std::move(queue))
{
}

ClipboardManager::~ClipboardManager()
{
    if (timer_) {
        timer_->cancel();
    }
}

bool ClipboardManager::isActive() const
{
    MutexLock lock(lock_);
    return active_;
}

void ClipboardManager::setOnLocalClipboardChanged(Handler handler)
{
    MutexLock lock(lock_);
    onLocalClipboardChanged_ = std::move(handler);
}

ClipboardManager::Handler ClipboardManager::handler() const
{
    MutexLock lock(lock_);
    return onLocalClipboardChanged_;
}

void ClipboardManager::start()
{
    {
        MutexLock lock(lock_);
        if (!active_) {
            active_ = true;
            lastSentText_.reset();
        }
    }
    auto timer = scheduler_->scheduleRepeating(pollInterval, pollInterval, queue_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->poll();
        }
    });
    std::shared_ptr<ScheduledTask> previous;
    {
        MutexLock lock(lock_);
        previous = std::exchange(timer_, std::move(timer));
    }
    if (previous) {
        previous->cancel();
    }
    // Text already on the clipboard is not news. Taken after the timer is set, so whoever
    // sees it taken can count on the first poll's time.
    mainQueue_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->lastChangeCount_ = self->pasteboard_->changeCount();
        }
    });
}

void ClipboardManager::stop()
{
    std::shared_ptr<ScheduledTask> timer;
    {
        MutexLock lock(lock_);
        active_ = false;
        lastAppliedRemoteText_.reset();
        lastSentText_.reset();
        timer = std::exchange(timer_, nullptr);
    }
    if (timer) {
        timer->cancel();
    }
}

void ClipboardManager::poll()
{
    if (!isActive()) {
        return;
    }
    mainQueue_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->pollOnMain();
        }
    });
}

void ClipboardManager::pollOnMain()
{
    // Only the count is read on every tick; the text only when it changed.
    const std::int64_t count = pasteboard_->changeCount();
    if (count == lastChangeCount_) {
        return;
    }
    // Stored before the text is judged, so an empty or oversized text is read once and not on each
    // tick.
    lastChangeCount_ = count;
    const std::optional<std::string> text = pasteboard_->text();
    if (!text || text->empty() || text->size() > maxTextBytes) {
        return;
    }
    {
        MutexLock lock(lock_);
        if (!active_) {
            return;
        }
        if (lastAppliedRemoteText_ == *text) {
            lastAppliedRemoteText_.reset(); // the peer's own text coming round
            return;
        }
    }
    report(*text);
}

void ClipboardManager::report(const std::string& text)
{
    // A copy is called with lock_ free, so the handler may itself call stop() or set another
    // handler.
    const Handler handler = this->handler();
    if (!handler) {
        return;
    }
    // syncNow() callers waiting for the main queue stop waiting while the handler runs: it
    // may be waiting for them.
    handlersRunning_.fetch_add(1);
    {
        // The running count is raised before the waiters are woken, and each is notified under its
        // own mutex, so none can test the old count and then sleep through the signal.
        MutexLock lock(waitersLock_);
        for (const auto& weak : waiters_) {
            if (auto waiter = weak.lock()) {
                MutexLock requestLock(waiter->mutex);
                waiter->changed.notify_all();
            }
        }
    }
    handler(text);
    handlersRunning_.fetch_sub(1);
}

bool ClipboardManager::syncNow(bool force)
{
    if (!isActive()) {
        return false;
    }
    // Waiting here would block the very queue that has to run the check.
    if (mainQueue_->isCurrent()) {
        return checkOnMain(force);
    }
    auto request = std::make_shared<SyncRequest>();
    {
        MutexLock lock(waitersLock_);
        std::erase_if(waiters_, [](const auto& weak) { return weak.expired(); });
        waiters_.push_back(request);
    }
    mainQueue_->post([weak = weak_from_this(), request, force] {
        {
            MutexLock lock(request->mutex);
            request->started = true;
        }
        const auto self = weak.lock();
        const bool result = self && self->checkOnMain(force);
        {
            MutexLock lock(request->mutex);
            request->done = true;
            request->result = result;
        }
        request->changed.notify_all();
    });
    MutexLock lock(request->mutex);
    // Once started, the check is waited for even though its own report() raises handlersRunning_.
    // A check not yet started is given up while a handler runs: the call returns false, yet the
    // check stays queued and may still report the text later.
    while (!request->done && (request->started || handlersRunning_.load() == 0)) {
        request->changed.wait(lock.native());
    }
    return request->done && request->result;
}

bool ClipboardManager::checkOnMain(bool force)
{
    // Count before text: if the clipboard changes in between, the older count is kept and the next
    // poll sees the newer one.
    const std::int64_t count = pasteboard_->changeCount();
    const std::optional<std::string> text = pasteboard_->text();
    if (!text || text->empty() || text->size() > maxTextBytes) {
        return false;
    }
    bool reported = false;
    {
        MutexLock lock(lock_);
        if (!active_) {
            return false;
        }
        const bool peersOwn = lastAppliedRemoteText_ == *text;
        // With lastChangeCount_ 6 and count 7, unforced, the peer's text clears its mark and is
        // not sent, while other text is. With both at 7, only force sends: local text goes again,
        // the peer's only if lastSentText_ is set.
        const bool isNew = force || count != lastChangeCount_;
        if (isNew && !force && peersOwn) {
            lastAppliedRemoteText_.reset(); // the peer's own text coming back is not sent again
        } else if (isNew && !(peersOwn && !lastSentText_)) {
            // (Forced, but with nothing of ours sent yet, the peer's own text is not sent: it has it.)
            lastSentText_ = *text;
            reported = true;
        }
    }
    lastChangeCount_ = count;
    if (reported) {
        report(*text);
    }
    return reported;
}

void ClipboardManager::applyRemoteText(const std::string& text)
{
    if (!isActive() || text.size() > maxTextBytes) {
        return;
    }
    mainQueue_->post([weak = weak_from_this(), text] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        {
            MutexLock lock(self->lock_);
            if (!self->active_) {
                return;
            }
            // Set before the write, so the text is recognised if a check meets it under a new
            // count.
            self->lastAppliedRemoteText_ = text;
        }
        self->pasteboard_->setText(text);
        // Taken after the write, so the next poll does not mistake it for a local change.
        self->lastChangeCount_ = self->pasteboard_->changeCount();
    });
}

} // namespace zr
