#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/Clock.h"
#include "Support/Date.h"
#include "Support/Json.h"
#include "Support/MainQueue.h"
#include "Support/Published.h"
#include "Support/RawEnum.h"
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
    // How many times this event happened within a minute of `timestamp`, from one source.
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
// once the last change has been published and written both equal its list. Each write
// carries the whole list, so events logged while the file could not be written (a full
// disk) reach it with the next write that succeeds; the failure is reported once through
// the log until then.
class SecurityAuditLogger : public std::enable_shared_from_this<SecurityAuditLogger> {
public:
    using Events = std::vector<SecurityAuditEvent>;
    static constexpr std::size_t maxEvents = 200;

    // With a folder the log is read from and written to "security_audit.json" in it (the
    // folder is created when missing); without one it lives in memory only.
    static std::shared_ptr<SecurityAuditLogger> create(std::shared_ptr<MainQueue> mainQueue,
        std::optional<std::filesystem::path> folder, std::shared_ptr<Clock> clock = SystemClock::shared());

    // An event of the same severity, category and message from the same source (`source`,
    // else the peer) within a minute of the first one is counted on that one instead of
    // being recorded again, so a flood cannot push the other events out of the log. Events
    // with neither are this machine's own and are always recorded.
    void log(SecurityAuditEvent::Severity severity, std::string category, std::string message,
        std::optional<std::string> peerID = std::nullopt, std::optional<std::string> source = std::nullopt);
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
        std::shared_ptr<Clock> clock);

    void commit(std::uint64_t change, const Events& list);

    std::shared_ptr<MainQueue> mainQueue_;
    std::shared_ptr<Clock> clock_;

    struct Repeat {
        Uuid id;
        Date since;
    };

    Mutex mutex_;
    Events list_ GUARDED_BY(mutex_);
    std::uint64_t changeCount_ GUARDED_BY(mutex_) = 0;
    // The event each kind and source is counted on this minute.
    std::map<std::string, Repeat> repeats_ GUARDED_BY(mutex_);

    mutable Mutex fileMutex_; // keeps file writes in change order
    std::optional<StoreFile> file_ GUARDED_BY(fileMutex_);
    std::uint64_t writtenCount_ GUARDED_BY(fileMutex_) = 0;

    std::uint64_t publishedCount_ = 0; // main queue only
    Published<Events> published_;
};

} // namespace zr
