#pragma once

#include <chrono>
#include <cstddef>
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

// Time out for sources that hold handshakes without finishing them. Each misdeed adds its
// penalty to what the source already owes, up to a ceiling; a source is refused while it owes
// more than the threshold, so a cancelled connection or two cost nothing, while a source that
// keeps stalling is held for longer and longer. (Wrong signatures and passphrases have budgets
// of their own, per device, per party and for the host.) Memory is bounded: past maxSources the entry that ends first
// goes. Any thread.
class SourcePenalties {
public:
    struct Policy {
        Duration noAuth = std::chrono::seconds(2); // closed or timed out before authenticating
        Duration crowding = std::chrono::seconds(2); // gave up a handshake place to another source
        Duration threshold = std::chrono::seconds(10); // owed time before the source is refused
        Duration ceiling = std::chrono::seconds(600);
        std::size_t maxSources = 4096;
    };

    enum class Misdeed { noAuth, crowding };

    SourcePenalties();
    explicit SourcePenalties(Policy policy);

    void penalise(const std::string& source, Misdeed misdeed, MonotonicTime now);
    // Whether a new connection from the source is refused now.
    bool isRefused(const std::string& source, MonotonicTime now);
    // What the source owes, from now.
    Duration owed(const std::string& source, MonotonicTime now);
    std::size_t trackedSources() const;

private:
    Duration penaltyOf(Misdeed misdeed) const;
    void makeRoom(MonotonicTime now) REQUIRES(mutex_);

    const Policy policy_;
    mutable Mutex mutex_;
    std::unordered_map<std::string, MonotonicTime> until_ GUARDED_BY(mutex_);
};

} // namespace zr
