#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "Support/Date.h"
#include "Support/ThreadSafety.h"

namespace zr {

using MonotonicTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// The source of "now". Components take one so that tests run in fake time.
class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time, for stored dates and the times carried in messages.
    virtual Date now() const = 0;
    // Monotonic time, for intervals, time-outs and presentation times.
    virtual MonotonicTime monotonicNow() const = 0;
};

class SystemClock final : public Clock {
public:
    static std::shared_ptr<SystemClock> shared();
    Date now() const override { return Date::now(); }
    MonotonicTime monotonicNow() const override { return std::chrono::steady_clock::now(); }
};

// A clock that moves only when told. Wall and monotonic time advance together.
class FakeClock final : public Clock {
public:
    explicit FakeClock(Date start = Date::fromSecondsSince2001(800'000'000.0));

    Date now() const override;
    MonotonicTime monotonicNow() const override;

    void advance(Duration by);
    // Moves the wall clock alone, as a user changing the system time would.
    void setWallClock(Date date);

private:
    mutable Mutex mutex_;
    Date wall_ GUARDED_BY(mutex_);
    MonotonicTime monotonic_ GUARDED_BY(mutex_);
};

// Seconds as a double, the unit the stored files and messages use.
constexpr double toSeconds(Duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

// Whole milliseconds since 1970 on `clock`'s wall time, as frames carry them; 0 before 1970.
std::uint64_t millisecondsSince1970(const Clock& clock);

} // namespace zr
