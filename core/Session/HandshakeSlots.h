#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>

#include "Support/Clock.h"
#include "Support/ThreadSafety.h"

namespace zr {

// The incoming connections still in their handshake, in total and per source, so that idle
// peers cannot take every descriptor. Past a source's own limit its new connection is refused.
// When every place is taken, a newcomer is not simply refused (that would hand the host to
// whoever holds the places), but only a newcomer without strikes (`Struck`, from the source
// penalties) takes a place, and never one whose handshake has answered its challenge: the
// oldest of the source that holds the most, when that source holds at least two more than the
// newcomer's; else, at random, one held by a source or network with strikes; else the oldest
// that has run longer than any real handshake takes, of a source holding more than the
// newcomer. A newcomer with strikes is refused at a full table, and past half the places at
// random, the more likely the fuller (as OpenSSH's MaxStartups), so that no one wins places by
// coming first. A finished handshake gives its place back at once. Any thread.
class HandshakeSlots : public std::enable_shared_from_this<HandshakeSlots> {
public:
    static constexpr std::size_t defaultTotal = 64;
    static constexpr std::size_t defaultPerSource = 8;
    // A real peer answers a challenge in well under this, even through a relay.
    static constexpr Duration defaultStaleAge = std::chrono::seconds(5);

    // A taken place; it is given back when the last copy goes, or by release().
    class Slot {
    public:
        Slot(std::weak_ptr<HandshakeSlots> slots, std::uint64_t id);
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        void release();
        // The handshake has answered its challenge: its place is never given to another.
        void markAnswered();

    private:
        Mutex mutex_;
        std::weak_ptr<HandshakeSlots> slots_ GUARDED_BY(mutex_);
        const std::uint64_t id_;
    };

    enum class Refusal { none, ownLimit, full, earlyDrop };
    struct Taken {
        std::unique_ptr<Slot> slot; // nothing when refused
        Refusal refusal = Refusal::none;
        // The source whose handshake gave its place up for this one.
        std::optional<std::string> displacedSource;
    };
    // Whether a source (or its network) has strikes; called with the table's lock held.
    using Struck = std::function<bool(const std::string& source)>;

    static std::shared_ptr<HandshakeSlots> create(std::size_t total = defaultTotal,
        std::size_t perSource = defaultPerSource, Duration staleAge = defaultStaleAge);

    // A place for a connection from `source`. `onDisplaced` runs (once, on this call's thread,
    // outside the lock) if a later newcomer takes the place; it should close the connection.
    Taken take(
        const std::string& source, MonotonicTime now, std::function<void()> onDisplaced, const Struck& struck = {});
    std::size_t inUse() const;
    std::size_t heldBy(const std::string& source) const;

private:
    struct Entry {
        std::string source;
        MonotonicTime since;
        std::function<void()> onDisplaced;
        bool answered = false;
    };

    HandshakeSlots(std::size_t total, std::size_t perSource, Duration staleAge);
    void giveBack(std::uint64_t id);
    void answered(std::uint64_t id);
    // The place a newcomer holding `held`, without strikes, may take, if any.
    std::optional<std::uint64_t> displaceable(std::size_t held, MonotonicTime now, const Struck& struck)
        REQUIRES(mutex_);
    // Whether a struck newcomer is refused early while `inUse` places are taken.
    bool dropEarly(std::size_t inUse) REQUIRES(mutex_);
    void remove(std::map<std::uint64_t, Entry>::iterator entry) REQUIRES(mutex_);

    const std::size_t total_;
    const std::size_t perSource_;
    const Duration staleAge_;
    mutable Mutex mutex_;
    std::uint64_t nextID_ GUARDED_BY(mutex_) = 1;
    std::map<std::uint64_t, Entry> entries_ GUARDED_BY(mutex_); // oldest first
    std::unordered_map<std::string, std::size_t> bySource_ GUARDED_BY(mutex_);
    std::minstd_rand random_ GUARDED_BY(mutex_);
};

} // namespace zr
