#include "Security/AuditLogger.h"

#include <algorithm>

#include "Support/AtomicFile.h"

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

std::shared_ptr<SecurityAuditLogger> SecurityAuditLogger::create(
    std::shared_ptr<MainQueue> mainQueue, std::optional<std::filesystem::path> folder, std::shared_ptr<Clock> clock)
{
    return std::shared_ptr<SecurityAuditLogger>(
        new SecurityAuditLogger(std::move(mainQueue), std::move(folder), std::move(clock)));
}

SecurityAuditLogger::SecurityAuditLogger(
    std::shared_ptr<MainQueue> mainQueue, std::optional<std::filesystem::path> folder, std::shared_ptr<Clock> clock)
    : mainQueue_(std::move(mainQueue))
    , clock_(std::move(clock))
{
    if (!folder) {
        return;
    }
    createDirectories(*folder);
    file_.emplace(*folder / "security_audit.json");
    if (const auto contents = file_->read()) {
        if (auto loaded = json::tryDecode<Events>(*contents)) {
            // A longer list read at start stays whole until the next change cuts it.
            list_ = std::move(*loaded);
        } else {
            file_->markUnusable();
        }
    }
    published_.set(list_);
}

std::optional<std::filesystem::path> SecurityAuditLogger::storageFile() const
{
    MutexLock lock(fileMutex_);
    return file_ ? std::optional(file_->path()) : std::nullopt;
}

void SecurityAuditLogger::log(SecurityAuditEvent::Severity severity, std::string category, std::string message,
    std::optional<std::string> peerID, std::optional<std::string> source)
{
    constexpr double repeatWindowSeconds = 60;
    const Date now = clock_->now();
    // This machine's own events (no peer, no address) are each written down: only what comes
    // from outside can flood.
    std::optional<std::string> key;
    if (source || peerID) {
        key = std::string(rawValue(severity)) + '\n' + category + '\n' + message + '\n'
            + std::move(source).value_or(peerID.value_or(""));
    }
    Events list;
    std::uint64_t change = 0;
    {
        MutexLock lock(mutex_);
        // Forget the minutes that have passed; what remains is bounded by a minute of events.
        std::erase_if(repeats_, [&](const auto& entry) { return now - entry.second.since >= repeatWindowSeconds; });
        SecurityAuditEvent* repeated = nullptr;
        if (const auto found = key ? repeats_.find(*key) : repeats_.end(); found != repeats_.end()) {
            const auto event = std::find_if(
                list_.begin(), list_.end(), [&](const SecurityAuditEvent& e) { return e.id == found->second.id; });
            repeated = event != list_.end() ? &*event : nullptr;
        }
        if (repeated != nullptr) {
            ++repeated->count;
            list = list_;
        } else {
            SecurityAuditEvent event{
                .id = Uuid::random(),
                .timestamp = now,
                .severity = severity,
                .category = std::move(category),
                .message = std::move(message),
                .peerID = std::move(peerID),
            };
            if (key) {
                repeats_[std::move(*key)] = Repeat{event.id, now};
            }
            list.reserve(std::min(list_.size() + 1, maxEvents));
            list.push_back(std::move(event));
            for (std::size_t i = 0; i < list_.size() && list.size() < maxEvents; ++i) {
                list.push_back(list_[i]);
            }
            list_ = list;
        }
        change = ++changeCount_;
    }
    commit(change, list);
}

void SecurityAuditLogger::clear()
{
    std::uint64_t change = 0;
    {
        MutexLock lock(mutex_);
        list_.clear();
        change = ++changeCount_;
    }
    commit(change, {});
}

void SecurityAuditLogger::commit(std::uint64_t change, const Events& list)
{
    // Changes are numbered under the lock as they are made; publication and file writes
    // skip a change that a later one has already overtaken, so both end at the newest list.
    mainQueue_->post([weakSelf = weak_from_this(), change, list] {
        const auto self = weakSelf.lock();
        if (!self || change < self->publishedCount_) {
            return;
        }
        self->publishedCount_ = change;
        self->published_.set(list);
    });

    MutexLock lock(fileMutex_);
    if (!file_ || change < writtenCount_) {
        return;
    }
    writtenCount_ = change;
    try {
        // Text that is not UTF-8 (a system message, say) is written with replacement
        // characters rather than blocking every later write.
        const std::string text = json::Codec<Events>::write(list).dump(-1, ' ', false, Json::error_handler_t::replace);
        file_->write(asBytes(text));
    } catch (const json::JsonError&) {
    }
}

} // namespace zr
