#include "Capture/StalePictureFilter.h"

namespace zr {

bool StalePictureFilter::admit(MonotonicTime arrival, const VideoFrameHeader& header)
{
    if (lastArrival_ && !holding_ && arrival - *lastArrival_ >= stallGap) {
        // Frames made before the stall were captured within moments of the last one shown;
        // one made after it is at least about the length of the gap later.
        const auto gapMs = std::chrono::duration_cast<std::chrono::milliseconds>(arrival - *lastArrival_).count();
        holding_ = true;
        holdingSince_ = arrival;
        freshFromMs_ = lastShownTimestampMs_ + static_cast<std::uint64_t>(gapMs / 2);
    }
    lastArrival_ = arrival;
    if (holding_) {
        const bool fresh = header.isKeyframe && header.timestampMs >= freshFromMs_;
        if (!fresh && arrival - holdingSince_ < holdAtMost) {
            return false;
        }
        holding_ = false;
    }
    lastShownTimestampMs_ = header.timestampMs;
    return true;
}

} // namespace zr
