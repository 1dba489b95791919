/*
 * Keeps arrival times in a queue and counts those inside the one-second window.
 */
#include "PictureRate.h"

#include <algorithm>

namespace zr {

void PictureRate::count(MonotonicTime at)
{
    while (!arrivals_.empty() && at - arrivals_.front() >= window) {
        arrivals_.pop_front();
    }
    arrivals_.push_back(at);
}

double PictureRate::perSecond(MonotonicTime now) const
{
    // Filters by time again, since entries expire between calls to count().
    const auto recent = std::count_if(
        arrivals_.begin(), arrivals_.end(), [&](MonotonicTime at) { return now - at < window && at <= now; });
    return static_cast<double>(recent) / toSeconds(window);
}

} // namespace zr
