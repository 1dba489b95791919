#include "Support/Date.h"

#include <algorithm>
#include <cmath>

namespace zr {

Date Date::fromSystemTime(std::chrono::system_clock::time_point time)
{
    const std::chrono::duration<double> sinceEpoch = time.time_since_epoch();
    return fromSecondsSince1970(sinceEpoch.count());
}

Date Date::now()
{
    return fromSystemTime(std::chrono::system_clock::now());
}

std::chrono::system_clock::time_point Date::systemTime() const
{
    using Ticks = std::chrono::system_clock::duration;
    // A date read from a file may lie far outside what the system clock can hold; converting
    // such a double to integer ticks is undefined, so it is clamped first (NaN counts as the epoch).
    constexpr double limit = std::chrono::duration<double>(Ticks::max()).count() * 0.999;
    const double seconds = std::isnan(secondsSince1970()) ? 0.0 : std::clamp(secondsSince1970(), -limit, limit);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<Ticks>(std::chrono::duration<double>(seconds)));
}

} // namespace zr
