#include "Security/RateLimiter.h"

#include <algorithm>

namespace zr {

namespace {

// Below this many records a sweep is not worth its cost.
constexpr std::size_t minimumSweepThreshold = 64;

} // namespace

AuthRateLimiter::AuthRateLimiter(int maxAttempts, double windowSeconds, double lockoutSeconds)
    : maxAttempts_(maxAttempts)
    , windowSeconds_(windowSeconds)
    , lockoutSeconds_(lockoutSeconds)
    , sweepThreshold_(minimumSweepThreshold)
{
}

bool AuthRateLimiter::isAllowed(const std::string& identifier, Date now)
{
    std::lock_guard lock(mutex_);
    const auto found = buckets_.find(identifier);
    if (found == buckets_.end()) {
        return true;
    }
    AttemptBucket& bucket = found->second;
    if (!bucket.lockedUntil) {
        return true;
    }
    if (now < *bucket.lockedUntil) {
        return false;
    }
    // The lock-out is over and the identifier starts again with no failures: an empty
    // record is the same as none.
    buckets_.erase(found);
    return true;
}

bool AuthRateLimiter::recordFailure(const std::string& identifier, Date now)
{
    std::lock_guard lock(mutex_);
    if (buckets_.size() >= sweepThreshold_) {
        sweep(now);
        // Amortised: the next sweep waits until the records have doubled again.
        sweepThreshold_ = std::max(minimumSweepThreshold, 2 * buckets_.size());
    }
    AttemptBucket& bucket = buckets_[identifier];
    if (isStale(bucket, now)) {
        bucket = {};
    }
    // A failure exactly a window old no longer counts; one dated after now stays.
    std::erase_if(bucket.failures, [&](Date failure) { return !(now - failure < windowSeconds_); });
    bucket.failures.push_back(now);
    const bool lockedOut = bucket.failures.size() >= static_cast<std::size_t>(std::max(maxAttempts_, 0));
    if (lockedOut) {
        bucket.lockedUntil = now + lockoutSeconds_;
    }
    return lockedOut;
}

void AuthRateLimiter::recordSuccess(const std::string& identifier)
{
    std::lock_guard lock(mutex_);
    buckets_.erase(identifier);
}

double AuthRateLimiter::remainingLockoutSeconds(const std::string& identifier, Date now)
{
    std::lock_guard lock(mutex_);
    const auto found = buckets_.find(identifier);
    if (found == buckets_.end() || !found->second.lockedUntil || !(*found->second.lockedUntil > now)) {
        return 0;
    }
    return *found->second.lockedUntil - now;
}

std::size_t AuthRateLimiter::trackedIdentifierCount() const
{
    std::lock_guard lock(mutex_);
    return buckets_.size();
}

bool AuthRateLimiter::isStale(const AttemptBucket& bucket, Date now) const
{
    if (bucket.lockedUntil && now < *bucket.lockedUntil) {
        return false;
    }
    return std::none_of(
        bucket.failures.begin(), bucket.failures.end(), [&](Date failure) { return now - failure < windowSeconds_; });
}

void AuthRateLimiter::sweep(Date now)
{
    std::erase_if(buckets_, [&](const auto& entry) { return isStale(entry.second, now); });
}

} // namespace zr
