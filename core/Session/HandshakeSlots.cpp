#include "Session/HandshakeSlots.h"

#include <utility>

namespace zr {

HandshakeSlots::Slot::Slot(std::weak_ptr<HandshakeSlots> slots, std::uint64_t id) : slots_(std::move(slots)), id_(id)
{
}

HandshakeSlots::Slot::~Slot()
{
    release();
}

void HandshakeSlots::Slot::release()
{
    std::weak_ptr<HandshakeSlots> slots;
    {
        MutexLock lock(mutex_);
        slots = std::exchange(slots_, {});
    }
    if (auto owner = slots.lock()) {
        owner->giveBack(id_);
    }
}

std::shared_ptr<HandshakeSlots> HandshakeSlots::create(std::size_t total, std::size_t perSource, Duration staleAge)
{
    return std::shared_ptr<HandshakeSlots>(new HandshakeSlots(total, perSource, staleAge));
}

HandshakeSlots::HandshakeSlots(std::size_t total, std::size_t perSource, Duration staleAge)
    : total_(total)
    , perSource_(perSource)
    , staleAge_(staleAge)
{
}

std::optional<std::uint64_t> HandshakeSlots::displaceable(std::size_t held, MonotonicTime now) const
{
    // The oldest place of the source holding the most (entries_ is oldest first).
    std::optional<std::uint64_t> candidate;
    std::size_t most = 0;
    for (const auto& [id, entry] : entries_) {
        const std::size_t count = bySource_.at(entry.source);
        if (count > most) {
            most = count;
            candidate = id;
        }
    }
    if (!candidate) {
        return std::nullopt;
    }
    const bool crowding = most >= held + 2;
    const bool stale = most >= held + 1 && now - entries_.at(*candidate).since >= staleAge_;
    return crowding || stale ? candidate : std::nullopt;
}

void HandshakeSlots::remove(std::map<std::uint64_t, Entry>::iterator entry)
{
    if (auto found = bySource_.find(entry->second.source); found != bySource_.end() && --found->second == 0) {
        bySource_.erase(found);
    }
    entries_.erase(entry);
}

HandshakeSlots::Taken HandshakeSlots::take(
    const std::string& source, MonotonicTime now, std::function<void()> onDisplaced)
{
    Taken taken;
    std::function<void()> displaced;
    std::uint64_t id = 0;
    {
        MutexLock lock(mutex_);
        const auto found = bySource_.find(source);
        const std::size_t held = found == bySource_.end() ? 0 : found->second;
        if (held >= perSource_) {
            return taken;
        }
        if (entries_.size() >= total_) {
            const auto victim = displaceable(held, now);
            if (!victim) {
                return taken;
            }
            const auto entry = entries_.find(*victim);
            taken.displacedSource = entry->second.source;
            displaced = std::move(entry->second.onDisplaced);
            remove(entry);
        }
        id = nextID_++;
        entries_.emplace(id, Entry{source, now, std::move(onDisplaced)});
        ++bySource_[source];
    }
    taken.slot = std::make_unique<Slot>(weak_from_this(), id);
    if (displaced) {
        displaced();
    }
    return taken;
}

std::size_t HandshakeSlots::inUse() const
{
    MutexLock lock(mutex_);
    return entries_.size();
}

std::size_t HandshakeSlots::heldBy(const std::string& source) const
{
    MutexLock lock(mutex_);
    const auto found = bySource_.find(source);
    return found == bySource_.end() ? 0 : found->second;
}

void HandshakeSlots::giveBack(std::uint64_t id)
{
    MutexLock lock(mutex_);
    if (const auto entry = entries_.find(id); entry != entries_.end()) {
        remove(entry);
    }
}

} // namespace zr
