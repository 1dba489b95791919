/*
 * Shares out a limited number of places among sources, with a cap on the total and on each source.
 * Taking a place yields a Slot that gives it back when released or destroyed; marking it answered
 * protects it from displacement but keeps it counted. When the table is full, a newcomer may push
 * out an unanswered place, whose callback is then run. The entries and the per-source counts
 * change together under one mutex, while each Slot guards its link to the table with its own.
 */
#include "Session/HandshakeSlots.h"

#include <utility>
#include <vector>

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
        // Emptying the link makes a second release, such as the destructor's after an explicit
        // one, do nothing. The slot's mutex is let go before the table is called, so the two locks
        // are not nested.
        slots = std::exchange(slots_, {});
    }
    if (auto owner = slots.lock()) {
        owner->giveBack(id_);
    }
}

void HandshakeSlots::Slot::markAnswered()
{
    std::shared_ptr<HandshakeSlots> owner;
    {
        MutexLock lock(mutex_);
        owner = slots_.lock();
    }
    if (owner) {
        owner->answered(id_);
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
    , random_(std::random_device{}())
{
}

// Expects mutex_ to be held, and calls struck under it. Here held is the newcomer's own count.
// Answered places are passed over as victims, yet still count towards their source's total.
std::optional<std::uint64_t> HandshakeSlots::displaceable(std::size_t held, MonotonicTime now, const Struck& struck)
{
    // The source holding the most, and its oldest place open to displacement (entries_ is
    // oldest first); the places of sources with strikes; the oldest stale place.
    std::optional<std::uint64_t> crowded;
    std::size_t most = 0;
    std::vector<std::uint64_t> ofStruck;
    std::optional<std::uint64_t> stale;
    std::unordered_map<std::string, bool> struckSources;
    for (const auto& [id, entry] : entries_) {
        if (entry.answered) {
            continue;
        }
        const std::size_t count = bySource_.at(entry.source);
        // The strict comparison keeps the first place seen for a source, its oldest open one;
        // between equally large sources, the one with the older open place wins.
        if (count > most) {
            most = count;
            crowded = id;
        }
        if (struck) {
            // Remembers the verdict per source, so struck is asked once for each in a pass however
            // many places it holds.
            auto [known, added] = struckSources.try_emplace(entry.source, false);
            if (added) {
                known->second = struck(entry.source);
            }
            if (known->second) {
                ofStruck.push_back(id);
            }
        }
        // Only a source holding more than the newcomer can lose a stale place, so a newcomer
        // cannot displace its own.
        if (!stale && count >= held + 1 && now - entry.since >= staleAge_) {
            stale = id;
        }
    }
    // The gap of two makes the swap even things out: with held 1 and most 3, both end at 2. With
    // most 2, the two would merely trade positions.
    if (crowded && most >= held + 2) {
        return crowded;
    }
    if (!ofStruck.empty()) {
        return ofStruck[std::uniform_int_distribution<std::size_t>(0, ofStruck.size() - 1)(random_)];
    }
    return stale;
}

bool HandshakeSlots::dropEarly(std::size_t inUse)
{
    const std::size_t start = total_ / 2;
    // The second test also covers a total of 0, which would otherwise divide by zero below. With a
    // total of 100, 50 places in use give a share of 0.3 and 75 give 0.65.
    if (inUse < start || total_ <= start) {
        return false;
    }
    // From three in ten at half the places to all at a full table.
    const double share = 0.3 + 0.7 * static_cast<double>(inUse - start) / static_cast<double>(total_ - start);
    return std::uniform_real_distribution<double>(0.0, 1.0)(random_) < share;
}

void HandshakeSlots::remove(std::map<std::uint64_t, Entry>::iterator entry)
{
    // A count that reaches zero is erased, so the map lists only sources that hold places. The
    // entry goes last because its source is the key for the lookup.
    if (auto found = bySource_.find(entry->second.source); found != bySource_.end() && --found->second == 0) {
        bySource_.erase(found);
    }
    entries_.erase(entry);
}

HandshakeSlots::Taken HandshakeSlots::take(
    const std::string& source, MonotonicTime now, std::function<void()> onDisplaced, const Struck& struck)
{
    Taken taken;
    std::function<void()> displaced;
    std::uint64_t id = 0;
    {
        MutexLock lock(mutex_);
        const auto found = bySource_.find(source);
        const std::size_t held = found == bySource_.end() ? 0 : found->second;
        // Checked before anything else, so a source at its own cap never displaces another.
        if (held >= perSource_) {
            taken.refusal = Refusal::ownLimit;
            return taken;
        }
        const bool newcomerStruck = struck && struck(source);
        if (newcomerStruck && entries_.size() < total_ && dropEarly(entries_.size())) {
            taken.refusal = Refusal::earlyDrop;
            return taken;
        }
        if (entries_.size() >= total_) {
            // A struck newcomer gets no victim and is refused at a full table.
            const auto victim = newcomerStruck ? std::nullopt : displaceable(held, now, struck);
            if (!victim) {
                taken.refusal = Refusal::full;
                return taken;
            }
            const auto entry = entries_.find(*victim);
            taken.displacedSource = entry->second.source;
            displaced = std::move(entry->second.onDisplaced);
            remove(entry);
        }
        // Numbers only go up, which keeps the entries in order of age and prevents a displaced
        // slot's late release from hitting a newer place.
        id = nextID_++;
        entries_.emplace(id, Entry{source, now, std::move(onDisplaced)});
        ++bySource_[source];
    }
    taken.slot = std::make_unique<Slot>(weak_from_this(), id);
    // Run after the lock is released, so the callback may release its slot or call the table again
    // without deadlock. By then the old entry is gone and the new one is in.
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

void HandshakeSlots::answered(std::uint64_t id)
{
    MutexLock lock(mutex_);
    if (const auto entry = entries_.find(id); entry != entries_.end()) {
        entry->second.answered = true;
    }
}

void HandshakeSlots::giveBack(std::uint64_t id)
{
    MutexLock lock(mutex_);
    // A displaced place is no longer found here, so its slot's release changes no count.
    if (const auto entry = entries_.find(id); entry != entries_.end()) {
        remove(entry);
    }
}

} // namespace zr
