#include "Security/AuditLogger.h"

#include <algorithm>
#include <array>
#include <utility>

#include "Support/AtomicFile.h"
#include "Support/SerialQueue.h"

namespace zr {

using json::Json;
using json::ObjectReader;
using json::ObjectWriter;

SecurityAuditEvent SecurityAuditEvent::fromJson(const Json& value)
{
    const ObjectReader in(value);
    return SecurityAuditEvent{
        .id = in.required<Uuid>("id"),
        .timestamp = in.required<Date>("timestamp"),
        .severity = in.required<Severity>("severity"),
        .category = in.required<std::string>("category"),
        .message = in.required<std::string>("message"),
        .peerID = in.optional<std::string>("peerID"),
        .count = std::max<std::int64_t>(in.optional<std::int64_t>("count").value_or(1), 1),
    };
}

Json SecurityAuditEvent::toJson() const
{
    return ObjectWriter()
        .field("id", id)
        .field("timestamp", timestamp)
        .field("severity", severity)
        .field("category", category)
        .field("message", message)
        .field("peerID", peerID)
        .field("count", count > 1 ? std::optional(count) : std::nullopt)
        .take();
}

std::shared_ptr<SecurityAuditLogger> SecurityAuditLogger::create(std::shared_ptr<MainQueue> mainQueue,
    std::optional<std::filesystem::path> folder, std::shared_ptr<Clock> clock, std::shared_ptr<Scheduler> scheduler,
    std::shared_ptr<TaskQueue> writeQueue)
{
    return std::shared_ptr<SecurityAuditLogger>(new SecurityAuditLogger(
        std::move(mainQueue), std::move(folder), std::move(clock), std::move(scheduler), std::move(writeQueue)));
}

SecurityAuditLogger::SecurityAuditLogger(std::shared_ptr<MainQueue> mainQueue,
    std::optional<std::filesystem::path> folder, std::shared_ptr<Clock> clock, std::shared_ptr<Scheduler> scheduler,
    std::shared_ptr<TaskQueue> writeQueue)
    : mainQueue_(std::move(mainQueue))
    , clock_(std::move(clock))
    , scheduler_(std::move(scheduler))
    , writeQueue_(std::move(writeQueue))
{
    if (!folder) {
        return;
    }
    if (!scheduler_) {
        scheduler_ = AsioScheduler::shared();
    }
    if (!writeQueue_) {
        writeQueue_ = SerialQueue::create("audit-log");
    }
    createDirectories(*folder);
    MutexLock fileLock(fileMutex_);
    MutexLock lock(mutex_);
    file_.emplace(*folder / "security_audit.json");
    if (const auto contents = file_->read()) {
        if (auto loaded = json::tryDecode<Events>(*contents)) {
            // A longer list read at start stays whole until the next change cuts it; its
            // refusals are folded and held to their share as if they had been logged now.
            list_ = std::move(*loaded);
            foldLoadedRefusals();
        } else {
            file_->markUnusable();
        }
    }
    published_.set(list_);
}

SecurityAuditLogger::~SecurityAuditLogger()
{
    // Nothing logged is lost at quit: what the delayed write would have carried is written now.
    MutexLock lock(fileMutex_);
    if (pendingWrite_) {
        pendingWrite_->cancel();
        pendingWrite_.reset();
    }
    if (unwritten_) {
        write();
    }
}

std::optional<std::filesystem::path> SecurityAuditLogger::storageFile() const
{
    MutexLock lock(fileMutex_);
    return file_ ? std::optional(file_->path()) : std::nullopt;
}

void SecurityAuditLogger::log(SecurityAuditEvent::Severity severity, std::string category, std::string message,
    std::optional<std::string> peerID, const std::optional<std::string>& source)
{
    SecurityAuditEvent event{
        .id = Uuid::random(),
        .timestamp = clock_->now(),
        .severity = severity,
        .category = std::move(category),
        .message = std::move(message),
        .peerID = std::move(peerID),
    };
    {
        MutexLock lock(mutex_);
        if (source) {
            addRefusal(std::move(event), clock_->monotonicNow());
        } else {
            add(std::move(event));
        }
    }
    changed();
}

void SecurityAuditLogger::addRefusal(SecurityAuditEvent event, MonotonicTime now)
{
    // Forget the minutes that have passed; what remains is one fold per kind of refusal.
    std::erase_if(folds_, [&](const auto& entry) { return now - entry.second.since >= foldWindow; });
    // Keyed by kind alone: an attacker rotating addresses or identities still lands on one entry.
    std::string kind = std::string(rawValue(event.severity)) + '\n' + event.category + '\n' + event.message;
    if (const auto found = folds_.find(kind); found != folds_.end()) {
        const auto entry = std::find_if(
            list_.begin(), list_.end(), [&](const SecurityAuditEvent& e) { return e.id == found->second.id; });
        if (entry != list_.end()) {
            ++entry->count;
            // An entry counting refusals from several identities names none of them.
            if (entry->peerID != event.peerID) {
                found->second.mixedPeers = true;
            }
            if (found->second.mixedPeers) {
                entry->peerID.reset();
            }
            return;
        }
    }
    // Refusals never take more than their share of the log: the oldest of them makes room.
    if (refusalEntries_.size() >= maxRefusalEntries) {
        for (auto oldest = list_.rbegin(); oldest != list_.rend(); ++oldest) {
            if (refusalEntries_.erase(oldest->id) > 0) {
                list_.erase(std::next(oldest).base());
                break;
            }
        }
    }
    folds_[std::move(kind)] = Fold{event.id, now};
    refusalEntries_.insert(event.id);
    add(std::move(event));
}

namespace {

// The refusals of parties not yet admitted that the host's handshakes log, by category and
// message: how entries read back from the file are known as refusals.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> refusalKinds{{
    {"security", "Invalid client signature rejected"},
    {"security", "Rate-limited connection attempt blocked"},
    {"security", "Invalid unattended passphrase"},
    {"security", "Unattended passphrase failed \u2014 peer locked out"},
    {"session", "Host denied incoming request"},
}};

} // namespace

bool SecurityAuditLogger::isRefusalKind(const SecurityAuditEvent& event)
{
    return std::any_of(refusalKinds.begin(), refusalKinds.end(),
        [&](const auto& kind) { return event.category == kind.first && event.message == kind.second; });
}

void SecurityAuditLogger::foldLoadedRefusals()
{
    // Oldest first, as they were logged: a refusal within a minute of the first of its kind is
    // counted on that one's entry.
    struct Open {
        std::size_t index = 0;
        Date since;
        bool mixedPeers = false;
    };
    std::map<std::string, Open> open;
    Events kept;
    kept.reserve(list_.size());
    for (auto event = list_.rbegin(); event != list_.rend(); ++event) {
        if (!isRefusalKind(*event)) {
            kept.push_back(std::move(*event));
            continue;
        }
        std::string kind = std::string(rawValue(event->severity)) + '\n' + event->category + '\n' + event->message;
        const auto found = open.find(kind);
        const double window = std::chrono::duration<double>(foldWindow).count();
        if (found != open.end() && event->timestamp - found->second.since >= 0.0
            && event->timestamp - found->second.since < window) {
            auto& entry = kept[found->second.index];
            entry.count += event->count;
            found->second.mixedPeers = found->second.mixedPeers || entry.peerID != event->peerID;
            if (found->second.mixedPeers) {
                entry.peerID.reset();
            }
            continue;
        }
        open[std::move(kind)] = Open{kept.size(), event->timestamp};
        kept.push_back(std::move(*event));
    }
    // Refusals keep no more than their share: the newest of them stay.
    std::size_t refusals = 0;
    Events newestFirst;
    newestFirst.reserve(kept.size());
    for (auto event = kept.rbegin(); event != kept.rend(); ++event) {
        if (isRefusalKind(*event)) {
            if (refusals == maxRefusalEntries) {
                continue;
            }
            ++refusals;
            refusalEntries_.insert(event->id);
        }
        newestFirst.push_back(std::move(*event));
    }
    list_ = std::move(newestFirst);
}

void SecurityAuditLogger::add(SecurityAuditEvent event)
{
    list_.insert(list_.begin(), std::move(event));
    if (list_.size() > maxEvents) {
        list_.resize(maxEvents);
        std::unordered_set<Uuid> kept;
        for (const auto& entry : list_) {
            if (refusalEntries_.contains(entry.id)) {
                kept.insert(entry.id);
            }
        }
        refusalEntries_ = std::move(kept);
    }
}

void SecurityAuditLogger::clear()
{
    {
        MutexLock lock(mutex_);
        list_.clear();
        folds_.clear();
        refusalEntries_.clear();
    }
    changed();
}

void SecurityAuditLogger::changed()
{
    {
        // One publication at a time: it takes the list as it is when it runs, so a flood costs
        // the interface one update per turn of the main queue, not one per event.
        MutexLock lock(mutex_);
        if (!publishPending_) {
            publishPending_ = true;
            mainQueue_->post([weakSelf = weak_from_this()] {
                if (const auto self = weakSelf.lock()) {
                    self->publish();
                }
            });
        }
    }

    MutexLock lock(fileMutex_);
    if (!file_) {
        return;
    }
    unwritten_ = true;
    if (pendingWrite_) {
        return; // the write already due carries this change too
    }
    const MonotonicTime now = clock_->monotonicNow();
    if (!lastWrite_ || now - *lastWrite_ >= writeInterval) {
        write();
        return;
    }
    pendingWrite_ = scheduler_->schedule(*lastWrite_ + writeInterval - now, writeQueue_, [weakSelf = weak_from_this()] {
        if (const auto self = weakSelf.lock()) {
            self->scheduledWrite();
        }
    });
}

void SecurityAuditLogger::publish()
{
    Events list;
    {
        MutexLock lock(mutex_);
        publishPending_ = false;
        list = list_;
    }
    published_.set(std::move(list));
}

void SecurityAuditLogger::scheduledWrite()
{
    MutexLock lock(fileMutex_);
    pendingWrite_.reset();
    if (unwritten_) {
        write();
    }
}

void SecurityAuditLogger::write()
{
    Events list;
    {
        MutexLock lock(mutex_);
        list = list_;
    }
    unwritten_ = false;
    lastWrite_ = clock_->monotonicNow();
    try {
        // Text that is not UTF-8 (a system message, say) is written with replacement
        // characters rather than blocking every later write.
        const std::string text = json::Codec<Events>::write(list).dump(-1, ' ', false, Json::error_handler_t::replace);
        file_->write(asBytes(text));
    } catch (const json::JsonError&) {
    }
}

} // namespace zr
