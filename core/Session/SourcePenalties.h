#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Support/Clock.h"
#include "Support/ThreadSafety.h"

namespace zr {

// Who a connection comes from, as the host's limits count it: an IPv4 address as it is, an
// IPv6 address by its /64 (one machine is given a whole /64, so its addresses are one party),
// an IPv4 address written as IPv6 as the IPv4 address. Text that is no address is kept as it is.
std::string sourceKeyOfAddress(std::string_view address);
// A relayed connection's key: every tunnel is its own party, never the relay as one.
std::string sourceKeyOfTunnel(std::string_view tunnelID);
bool isRelayedSource(std::string_view source);
// The wider network of a source key, as OpenSSH's address masks group them: an IPv4 address's
// /24, a /64's /48. A relayed party has none (the relay is never one source), nor has text that
// is no address: the empty text.
std::string networkOfSource(std::string_view source);

// Time out for sources that hold handshakes without finishing them, and their standing. Each
// misdeed adds its penalty to what the source already owes, up to a ceiling; a source is
// refused while it owes more than the threshold, so a cancelled connection or two cost nothing,
// while a source that keeps stalling is held for longer and longer. Each misdeed is also a
// strike, remembered for a while, against the source and against its wider network: a source
// with strikes, or from a network with several, gives its handshake places up to newcomers
// without any (HandshakeSlots). (Wrong signatures and passphrases have budgets of their own, per
// device, per party and for the host.) Memory is bounded: past maxSources the entry that ends
// first goes. Any thread.
class SourcePenalties {
public:
    struct Policy {
        Duration noAuth = std::chrono::seconds(2); // closed or timed out before authenticating
        Duration crowding = std::chrono::seconds(2); // gave up a handshake place to another source
        Duration refusedFull = std::chrono::seconds(1); // came while every place was taken
        Duration threshold = std::chrono::seconds(10); // owed time before the source is refused
        Duration ceiling = std::chrono::seconds(600);
        // How long a strike counts. An address stands struck from two (a person refused once
        // at a full table is not), a network from three strikes of its sources, a relayed
        // tunnel (used once) from its first.
        Duration strikeMemory = std::chrono::seconds(60);
        std::size_t sourceStrikes = 2;
        std::size_t networkStrikes = 3;
        std::size_t maxSources = 8192;
    };

    enum class Misdeed { noAuth, crowding, refusedFull };

    SourcePenalties();
    explicit SourcePenalties(Policy policy);

    void penalise(const std::string& source, Misdeed misdeed, MonotonicTime now);
    // Whether a new connection from the source is refused now.
    bool isRefused(const std::string& source, MonotonicTime now);
    // What the source owes, from now.
    Duration owed(const std::string& source, MonotonicTime now);
    // Whether the source, or its wider network, has strikes that still count.
    bool hasStrikes(const std::string& source, MonotonicTime now) const;
    std::size_t trackedSources() const;

private:
    struct Record {
        MonotonicTime until{}; // refused while this is more than the threshold away
        MonotonicTime strikesUntil{}; // strikes count until then
        std::size_t strikes = 0;
    };

    Duration penaltyOf(Misdeed misdeed) const;
    Record& recordOf(const std::string& key, MonotonicTime now) REQUIRES(mutex_);
    std::size_t strikesOf(const std::string& key, MonotonicTime now) const REQUIRES(mutex_);
    void makeRoom(MonotonicTime now) REQUIRES(mutex_);

    const Policy policy_;
    mutable Mutex mutex_;
    std::unordered_map<std::string, Record> records_ GUARDED_BY(mutex_);
};

// How many passphrase proofs from parties the host does not trust it checks, host-wide,
// whatever the supply of addresses or identities: hostPerMinute from anyone; past those, a party
// with no failure of its own (the owner's new device may be one) still has its proof checked,
// at most perNetworkPerMinute from one wider network and freshPerMinute from all, and relayed
// parties (which have no network and cost nothing to make anew) freshRelayedPerMinute. In all
// at most 60 a minute. Any thread.
class ProofChecks {
public:
    static constexpr std::size_t hostPerMinute = 30;
    static constexpr std::size_t freshPerMinute = 20;
    static constexpr std::size_t freshRelayedPerMinute = 10;
    static constexpr std::size_t perNetworkPerMinute = 2;
    static constexpr std::size_t maxNetworks = 4096;

    // Which budget a check was counted against.
    enum class Charge { none, host, fresh, freshRelayed };
    // Whether a proof from `source` (its party having failed before or not) is checked now; a
    // check allowed is counted (none: refused).
    Charge mayCheck(const std::string& source, bool partyHasFailed, MonotonicTime now);
    // A proof that verified gives its check back: only guesses spend the budgets, so the right
    // passphrase, however often it comes, never shuts anyone out.
    void refund(const std::string& source, Charge charge, MonotonicTime at);
    // Checks counted in the minute before now, from everyone.
    std::size_t checkedWithinMinute(MonotonicTime now);

private:
    // Drops the times a minute old or more; whether fewer than `limit` are left.
    static bool roomIn(std::deque<MonotonicTime>& times, std::size_t limit, MonotonicTime now);

    Mutex mutex_;
    std::deque<MonotonicTime> host_ GUARDED_BY(mutex_);
    std::deque<MonotonicTime> fresh_ GUARDED_BY(mutex_);
    std::deque<MonotonicTime> freshRelayed_ GUARDED_BY(mutex_);
    std::unordered_map<std::string, std::deque<MonotonicTime>> byNetwork_ GUARDED_BY(mutex_);
};

} // namespace zr
