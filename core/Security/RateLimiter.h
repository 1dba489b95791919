#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "Support/Date.h"

namespace zr {

// Failed admission attempts per identifier (the device ID a controller announces), with a
// sliding window and a lock-out. The caller supplies the time to every operation that needs
// one. Every operation is atomic with respect to the others; callable from any thread.
//
// A record that can no longer matter (every failure at least a window old and no lock-out
// still running) is dropped, so identifiers that fail once and never come back do not
// accumulate: memory stays bounded by the failures of one window.
class AuthRateLimiter {
public:
    AuthRateLimiter(int maxAttempts, double windowSeconds, double lockoutSeconds);

    // False while the identifier is locked out; an expired lock-out is cleared here.
    bool isAllowed(const std::string& identifier, Date now);
    // Counts a failure; true when the identifier is locked out after it. Each failure while
    // the count stays at or above the limit moves the end of the lock-out to its own time
    // plus the lock-out length.
    bool recordFailure(const std::string& identifier, Date now);
    // Forgets every failure and any lock-out of the identifier.
    void recordSuccess(const std::string& identifier);
    // Seconds until the lock-out ends, 0 when there is none; changes nothing.
    double remainingLockoutSeconds(const std::string& identifier, Date now);

    // How many identifiers have a record.
    std::size_t trackedIdentifierCount() const;

private:
    struct AttemptBucket {
        std::deque<Date> failures; // oldest first
        std::optional<Date> lockedUntil;
    };

    bool isStale(const AttemptBucket& bucket, Date now) const;
    void sweep(Date now);

    const int maxAttempts_;
    const double windowSeconds_;
    const double lockoutSeconds_;
    mutable std::mutex mutex_; // guards buckets_ and sweepThreshold_
    std::unordered_map<std::string, AttemptBucket> buckets_;
    std::size_t sweepThreshold_;
};

} // namespace zr
