#pragma once

#include <cstdint>
#include <optional>

#include "Models/ProtocolMessages.h"
#include "Support/Clock.h"

namespace zr {

// After the stream stalled (an outage, a peer that stopped reading), the frames the host
// had in flight arrive first and show a screen that is long gone. They are still decoded,
// as later frames refer to them, but not shown: pictures show again from the keyframe of
// the present screen the host sends once the link recovers, known by its capture time
// being well after the frames before the stall. Pure: arrival times come from the caller.
class StalePictureFilter {
public:
    // Frames arriving this far apart mean the stream stalled (ticks come every 16-66 ms, a
    // large keyframe on a slow link takes under a second). Longer than the host's own stall
    // threshold, so the host has a fresh keyframe on its way whenever this holds pictures.
    static constexpr Duration stallGap = std::chrono::seconds(2);
    // A host that sends no fresh keyframe gets its pictures shown again after this long.
    static constexpr Duration holdAtMost = std::chrono::seconds(2);

    // Whether the pictures of this frame, arriving at `arrival`, may be shown.
    bool admit(MonotonicTime arrival, const VideoFrameHeader& header);

private:
    std::optional<MonotonicTime> lastArrival_;
    std::uint64_t lastShownTimestampMs_ = 0;
    bool holding_ = false;
    MonotonicTime holdingSince_{};
    std::uint64_t freshFromMs_ = 0; // capture times from here on show the present
};

} // namespace zr
