#include "Security/RateLimiter.h"

#include <algorithm>

namespace zr {

AuthRateLimiter::AuthRateLimiter(int maxAttempts, double windowSeconds, double lockoutSeconds)
    : maxAttempts_(maxAttempts)
    , windowSeconds_(windowSeconds)
    , lockoutSeconds_(lockoutSeconds)
    // Whether a failure locks out depends only on whether the maxAttempts latest failures
    // (by date) are all inside the window, so older ones are never needed; one is always kept
    // to tell when the record has gone stale.
    , keptFailures_(static_cast<std::size_t>(std::max(maxAttempts, 1)))
{
}

std::string AuthRateLimiter::keyOf(std::string_view identifier)
{
    return std::string(identifier.substr(0, maxIdentifierBytes));
}

bool AuthRateLimiter::isAllowed(const std::string& identifier, Date now)
{
    MutexLock lock(mutex_);
    const auto found = buckets_.find(keyOf(identifier));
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
    MutexLock lock(mutex_);
    sweepIfDue(now);
    AttemptBucket& bucket = buckets_[keyOf(identifier)];
    if (isStale(bucket, now)) {
        bucket = {};
    }
    // A failure exactly a window old no longer counts; one dated after now stays.
    std::erase_if(bucket.failures, [&](Date failure) { return !(now - failure < windowSeconds_); });
    bucket.failures.push_back(now);
    if (bucket.failures.size() > keptFailures_) {
        bucket.failures.erase(std::min_element(bucket.failures.begin(), bucket.failures.end()));
    }
    const bool lockedOut = bucket.failures.size() >= static_cast<std::size_t>(std::max(maxAttempts_, 0));
    if (lockedOut) {
        bucket.lockedUntil = now + lockoutSeconds_;
    }
    return lockedOut;
}

void AuthRateLimiter::recordSuccess(const std::string& identifier)
{
    MutexLock lock(mutex_);
    buckets_.erase(keyOf(identifier));
}

double AuthRateLimiter::remainingLockoutSeconds(const std::string& identifier, Date now)
{
    MutexLock lock(mutex_);
    const auto found = buckets_.find(keyOf(identifier));
    if (found == buckets_.end() || !found->second.lockedUntil || !(*found->second.lockedUntil > now)) {
        return 0;
    }
    return *found->second.lockedUntil - now;
}

std::size_t AuthRateLimiter::recentFailures(const std::string& identifier, Date now) const
{
    MutexLock lock(mutex_);
    const auto found = buckets_.find(keyOf(identifier));
    if (found == buckets_.end()) {
        return 0;
    }
    const auto& failures = found->second.failures;
    return static_cast<std::size_t>(
        std::count_if(failures.begin(), failures.end(), [&](Date failure) { return now - failure < windowSeconds_; }));
}

std::size_t AuthRateLimiter::trackedIdentifierCount() const
{
    MutexLock lock(mutex_);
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

void AuthRateLimiter::sweepIfDue(Date now)
{
    // Once a window has passed, every record whose failures all came before the last sweep
    // can be stale; a clock that went back starts the count again.
    if (lastSweep_ && !(now < *lastSweep_) && now - *lastSweep_ < windowSeconds_) {
        return;
    }
    std::erase_if(buckets_, [&](const auto& entry) { return isStale(entry.second, now); });
    lastSweep_ = now;
}

} // namespace zr
