#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "Support/Clock.h"
#include "Support/Date.h"
#include "Support/Json.h"
#include "Support/MainQueue.h"
#include "Support/Published.h"
#include "Support/RawEnum.h"
#include "Support/Scheduler.h"
#include "Support/StoreFile.h"
#include "Support/ThreadSafety.h"
#include "Support/Uuid.h"

namespace zr {

// One security-relevant event of the audit log.
struct SecurityAuditEvent {
    enum class Severity { info, warning, critical };

    Uuid id;
    Date timestamp;
    Severity severity = Severity::info;
    std::string category; // "agent", "relay", "security", "session", "capture", "crypto"
    std::string message; // fixed English text, sometimes followed by a detail
    std::optional<std::string> peerID;
    // How many refusals of one kind this entry stands for, all within a minute of `timestamp`.
    std::int64_t count = 1;

    bool operator==(const SecurityAuditEvent&) const = default;

    static SecurityAuditEvent fromJson(const json::Json& value);
    json::Json toJson() const;
};

template <> struct RawEnumTraits<SecurityAuditEvent::Severity> {
    static constexpr std::array cases{
        std::pair{SecurityAuditEvent::Severity::info, std::string_view("info")},
        std::pair{SecurityAuditEvent::Severity::warning, std::string_view("warning")},
        std::pair{SecurityAuditEvent::Severity::critical, std::string_view("critical")},
    };
};

// The security audit log: the newest 200 events, newest first, in memory and in
// "security_audit.json". log() may be called from any thread; the published list changes on
// the main queue. The list and the file follow the changes in the order they were made, so
// once the last change has been published and written both equal its list.
//
// A flood must neither push the record out of the log nor keep the disk busy. Refusals of a
// party not yet admitted are folded: one entry per kind of refusal a minute, whatever address
// or identity each came from, with the number it stands for in its count; and such entries
// never take more than half the log. Admissions, session starts and ends and this machine's
// own events are each an entry of their own. The file is written at most once per
// writeInterval: the first change after a quiet spell is written at once, later ones together
// once the interval has passed, and what is still unwritten is written when the log is
// destroyed. Each write carries the whole list, so events logged while the file could not be
// written (a full disk) reach it with the next write that succeeds; the failure is reported
// once through the log until then.
class SecurityAuditLogger : public std::enable_shared_from_this<SecurityAuditLogger> {
public:
    using Events = std::vector<SecurityAuditEvent>;
    static constexpr std::size_t maxEvents = 200;
    static constexpr std::size_t maxRefusalEntries = maxEvents / 2;
    static constexpr Duration foldWindow = std::chrono::seconds(60);
    static constexpr Duration writeInterval = std::chrono::milliseconds(250);

    // With a folder the log is read from and written to "security_audit.json" in it (the
    // folder is created when missing); without one it lives in memory only. Delayed writes
    // are timed by `scheduler` (by default the process's real one) and run on `writeQueue`
    // (by default a serial queue of the log's own).
    static std::shared_ptr<SecurityAuditLogger> create(std::shared_ptr<MainQueue> mainQueue,
        std::optional<std::filesystem::path> folder, std::shared_ptr<Clock> clock = SystemClock::shared(),
        std::shared_ptr<Scheduler> scheduler = nullptr, std::shared_ptr<TaskQueue> writeQueue = nullptr);
    ~SecurityAuditLogger();
    SecurityAuditLogger(const SecurityAuditLogger&) = delete;
    SecurityAuditLogger& operator=(const SecurityAuditLogger&) = delete;

    // `source` is the address or tunnel a refusal of a party not yet admitted came from; only
    // whether there is one matters: an event with one is folded with the others of its kind
    // (same severity, category and message) of the minute. The folded entry keeps the peer ID
    // while every refusal it counts named the same one.
    void log(SecurityAuditEvent::Severity severity, std::string category, std::string message,
        std::optional<std::string> peerID = std::nullopt, const std::optional<std::string>& source = std::nullopt);
    void clear();

    // Main queue.
    const Events& events() const { return published_.value(); }
    [[nodiscard]] Subscription subscribeEvents(Published<Events>::Observer observer)
    {
        return published_.subscribe(std::move(observer));
    }

    std::optional<std::filesystem::path> storageFile() const;

private:
    SecurityAuditLogger(std::shared_ptr<MainQueue> mainQueue, std::optional<std::filesystem::path> folder,
        std::shared_ptr<Clock> clock, std::shared_ptr<Scheduler> scheduler, std::shared_ptr<TaskQueue> writeQueue);

    void addRefusal(SecurityAuditEvent event, MonotonicTime now) REQUIRES(mutex_);
    void add(SecurityAuditEvent event) REQUIRES(mutex_);
    void changed() EXCLUDES(mutex_, fileMutex_);
    void publish() EXCLUDES(mutex_);
    void scheduledWrite() EXCLUDES(mutex_, fileMutex_);
    void write() REQUIRES(fileMutex_) EXCLUDES(mutex_);

    std::shared_ptr<MainQueue> mainQueue_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<TaskQueue> writeQueue_;

    // The entry each kind of refusal is counted on this minute.
    struct Fold {
        Uuid id;
        MonotonicTime since;
        bool mixedPeers = false;
    };

    Mutex mutex_;
    Events list_ GUARDED_BY(mutex_);
    std::map<std::string, Fold> folds_ GUARDED_BY(mutex_);
    // Whether an entry is a refusal of a party not yet admitted, by its category and message.
    static bool isRefusalKind(const SecurityAuditEvent& event);
    // The list read at start, folded and held to the refusals' share as logging would have.
    void foldLoadedRefusals() REQUIRES(mutex_);
    std::unordered_set<Uuid> refusalEntries_ GUARDED_BY(mutex_); // the entries of list_ that fold refusals
    bool publishPending_ GUARDED_BY(mutex_) = false;

    // Taken before mutex_ when both are held.
    mutable Mutex fileMutex_;
    std::optional<StoreFile> file_ GUARDED_BY(fileMutex_);
    bool unwritten_ GUARDED_BY(fileMutex_) = false;
    std::optional<MonotonicTime> lastWrite_ GUARDED_BY(fileMutex_);
    std::shared_ptr<ScheduledTask> pendingWrite_ GUARDED_BY(fileMutex_);

    Published<Events> published_;
};

} // namespace zr
