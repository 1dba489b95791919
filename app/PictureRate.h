#pragma once

#include <deque>

#include "Support/Clock.h"

namespace zr {

// The rate at which pictures arrive, over the last second: it follows the pictures as they
// come and falls to 0 within a second of the last one, so a stalled link never keeps showing
// the rate it had.
class PictureRate {
public:
    static constexpr Duration window = std::chrono::seconds(1);

    void count(MonotonicTime at);
    // Pictures per second at `now`.
    double perSecond(MonotonicTime now) const;

private:
    std::deque<MonotonicTime> arrivals_; // oldest first, none older than a window
};

} // namespace zr
