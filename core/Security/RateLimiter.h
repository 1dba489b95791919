#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Support/Date.h"
#include "Support/ThreadSafety.h"

namespace zr {

// Failed admission attempts per identifier (the device ID a controller announces), with a
// sliding window and a lock-out. The caller supplies the time to every operation that needs
// one. Every operation is atomic with respect to the others; callable from any thread.
//
// A record that can no longer matter (every failure at least a window old and no lock-out
// still running) is dropped: records are swept whenever a window has passed since the last
// sweep, so identifiers that fail once and never come back do not accumulate, and memory
// stays bounded by the failures of the last two windows (plus lock-outs still running).
// A record keeps only the failures that can still decide a lock-out, and an identifier only
// up to maxIdentifierBytes.
class AuthRateLimiter {
public:
    // A device ID is 14 characters; this leaves room for other clients' identifiers. Longer
    // identifiers count by their first maxIdentifierBytes bytes, so that a peer cannot make
    // each record as large as it likes; the same identifier still always meets the same record.
    static constexpr std::size_t maxIdentifierBytes = 64;

    AuthRateLimiter(int maxAttempts, double windowSeconds, double lockoutSeconds);

    // False while the identifier is locked out; an expired lock-out is cleared here.
    bool isAllowed(const std::string& identifier, Date now);
    // Counts a failure; true when the identifier is locked out after it. Each failure while
    // the count stays at or above the limit moves the end of the lock-out to its own time
    // plus the lock-out length.
    bool recordFailure(const std::string& identifier, Date now);
    // Forgets every failure and any lock-out of the identifier.
    void recordSuccess(const std::string& identifier);
    // Failures of the identifier within the window before now; changes nothing.
    std::size_t recentFailures(const std::string& identifier, Date now) const;
    // Seconds until the lock-out ends, 0 when there is none; changes nothing.
    double remainingLockoutSeconds(const std::string& identifier, Date now);

    // How many identifiers have a record.
    std::size_t trackedIdentifierCount() const;

private:
    struct AttemptBucket {
        // The latest failures by date, at most keptFailures_ of them, in no particular order.
        std::vector<Date> failures;
        std::optional<Date> lockedUntil;
    };

    static std::string keyOf(std::string_view identifier);
    bool isStale(const AttemptBucket& bucket, Date now) const;
    void sweepIfDue(Date now) REQUIRES(mutex_);

    const int maxAttempts_;
    const double windowSeconds_;
    const double lockoutSeconds_;
    const std::size_t keptFailures_;
    mutable Mutex mutex_;
    std::unordered_map<std::string, AttemptBucket> buckets_ GUARDED_BY(mutex_);
    std::optional<Date> lastSweep_ GUARDED_BY(mutex_);
};

} // namespace zr
