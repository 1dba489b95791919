#include "Support/Clock.h"

#include <cmath>

namespace zr {

std::shared_ptr<SystemClock> SystemClock::shared()
{
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

// The monotonic origin is arbitrary but far from zero, so that code subtracting
// durations from "now" never lands before the epoch of steady_clock.
FakeClock::FakeClock(Date start) : wall_(start), monotonic_(std::chrono::hours(24 * 365))
{
}

Date FakeClock::now() const
{
    MutexLock lock(mutex_);
    return wall_;
}

MonotonicTime FakeClock::monotonicNow() const
{
    MutexLock lock(mutex_);
    return monotonic_;
}

void FakeClock::advance(Duration by)
{
    MutexLock lock(mutex_);
    monotonic_ += by;
    wall_ = wall_ + toSeconds(by);
}

void FakeClock::setWallClock(Date date)
{
    MutexLock lock(mutex_);
    wall_ = date;
}

std::uint64_t millisecondsSince1970(const Clock& clock)
{
    const double ms = std::floor(clock.now().secondsSince1970() * 1000.0);
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

} // namespace zr
