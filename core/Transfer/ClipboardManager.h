#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Models/Pasteboard.h"
#include "Support/MainQueue.h"
#include "Support/Scheduler.h"
#include "Support/ThreadSafety.h"

namespace zr {

// Keeps the clipboard's plain text in step with the peer: polls it while active and reports
// new local text, writes the peer's text without reporting it back.
class ClipboardManager : public std::enable_shared_from_this<ClipboardManager> {
public:
    using Handler = std::function<void(const std::string& text)>;

    static constexpr std::size_t maxTextBytes = 1'048'576; // UTF-8
    static constexpr Duration pollInterval = std::chrono::milliseconds(350);

    // `queue` is the manager's own serial queue, where the polling timer fires.
    static std::shared_ptr<ClipboardManager> create(std::shared_ptr<MainQueue> mainQueue,
        std::shared_ptr<Pasteboard> pasteboard, std::shared_ptr<Scheduler> scheduler, std::shared_ptr<TaskQueue> queue);
    ~ClipboardManager();
    ClipboardManager(const ClipboardManager&) = delete;
    ClipboardManager& operator=(const ClipboardManager&) = delete;

    // Any thread.
    void start();
    void stop();

    // Checks the clipboard now, on the main queue, and reports its text unless it is not new
    // (or, when forced, unless it is the peer's own text and nothing was reported since start).
    // Returns whether it reported. From another thread it waits for the main queue, except
    // while the main queue runs this manager's handler, which might be waiting for the
    // caller: then the check runs once the handler returns, and this answers false at once.
    bool syncNow(bool force);

    // Writes the peer's text to the clipboard (on the main queue) while active.
    void applyRemoteText(const std::string& text);

    // Called on the main queue with new local text.
    void setOnLocalClipboardChanged(Handler handler);

    bool isActive() const;

private:
    struct SyncRequest;

    ClipboardManager(std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<Pasteboard> pasteboard,
        std::shared_ptr<Scheduler> scheduler, std::shared_ptr<TaskQueue> queue);

    void poll(); // on the manager's queue
    void pollOnMain();
    bool checkOnMain(bool force);
    void report(const std::string& text);
    Handler handler() const;

    std::shared_ptr<MainQueue> mainQueue_;
    std::shared_ptr<Pasteboard> pasteboard_;
    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<TaskQueue> queue_;

    mutable Mutex lock_;
    bool active_ GUARDED_BY(lock_) = false;
    std::optional<std::string> lastAppliedRemoteText_ GUARDED_BY(lock_);
    std::optional<std::string> lastSentText_ GUARDED_BY(lock_);
    std::shared_ptr<ScheduledTask> timer_ GUARDED_BY(lock_);
    Handler onLocalClipboardChanged_ GUARDED_BY(lock_);

    std::int64_t lastChangeCount_ = 0; // main queue only

    // Waiting syncNow() calls, woken when the handler starts running on the main queue.
    Mutex waitersLock_;
    std::vector<std::weak_ptr<SyncRequest>> waiters_ GUARDED_BY(waitersLock_);
    std::atomic<int> handlersRunning_{0};
};

} // namespace zr
