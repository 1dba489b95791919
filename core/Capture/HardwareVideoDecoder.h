#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "Capture/StalePictureFilter.h"
#include "Models/ProtocolMessages.h"
#include "Models/VideoImage.h"
#include "Support/Bytes.h"
#include "Support/Clock.h"
#include "Support/SerialQueue.h"
#include "Support/ThreadSafety.h"

namespace zr {

class H264StreamDecoder;

// The controller's decoder: each received video frame (H.264 Annex-B or JPEG) back into a
// BGRA picture. decode() returns at once; decoding runs on the decoder's own serial queue,
// in arrival order, and pictures reach the handler there. Every frame is decoded, as later
// H.264 frames refer to it; a viewer that cannot show every picture keeps the newest. Only
// when decoding truly cannot keep up (more than maxPendingFrames waiting) does the queue
// go, and one keyframe is asked for instead of waiting for the next scheduled one. After
// the stream stalled, pictures older than its recovery are decoded but not shown (see
// StalePictureFilter).
class HardwareVideoDecoder : public std::enable_shared_from_this<HardwareVideoDecoder> {
public:
    using ImageHandler = std::function<void(std::shared_ptr<const VideoImage>)>;
    // Called from decode(), on its caller's thread and outside the decoder's lock, when an
    // H.264 frame was skipped: the peer should send a keyframe. Once per gap, not per frame.
    using KeyframeRequestHandler = std::function<void()>;

    // A second of pictures at 30 frames a second: a CPU hiccup is worked off, while a
    // decoder that falls this far behind would only show the past.
    static constexpr std::size_t maxPendingFrames = 30;

    static std::shared_ptr<HardwareVideoDecoder> create(ImageHandler onImage,
        KeyframeRequestHandler onKeyframeNeeded = {}, std::shared_ptr<Clock> clock = SystemClock::shared());
    ~HardwareVideoDecoder();
    HardwareVideoDecoder(const HardwareVideoDecoder&) = delete;
    HardwareVideoDecoder& operator=(const HardwareVideoDecoder&) = delete;

    // Queues one frame, whose bytes start at `from` in `payload` (a received payload is handed
    // over whole, its header still in front, rather than copied). Only the header's codec and
    // keyframe flag are looked at. A frame that cannot be decoded produces nothing; the first
    // failure after a decoded picture is logged with its reason (channel "decoder").
    void decode(const VideoFrameHeader& header, Bytes payload, std::size_t from = 0);

    // Forgets the stream: frames still queued or being decoded produce nothing, and H.264
    // frames are dropped until a keyframe with its parameter sets arrives. Safe from any thread.
    void invalidate();

    // Runs `done` on the decoding queue after every frame queued before this call (or
    // skipped in its favour).
    void afterQueuedFrames(std::function<void()> done);

    // The NAL units of an Annex-B payload (see annexb::splitUnits).
    static std::vector<ByteView> splitAnnexBNALUs(ByteView payload);

private:
    struct Pending {
        VideoCodecType codec{};
        bool isKeyframe = false;
        std::uint32_t sequence = 0;
        bool show = true;
        Bytes payload;
        std::size_t from = 0; // where the frame starts in `payload`
    };

    HardwareVideoDecoder(ImageHandler onImage, KeyframeRequestHandler onKeyframeNeeded, std::shared_ptr<Clock> clock);
    void decodeNext();

    const ImageHandler onImage_;
    const KeyframeRequestHandler onKeyframeNeeded_;
    const std::shared_ptr<Clock> clock_;
    const std::shared_ptr<SerialQueue> queue_;

    Mutex lock_;
    std::deque<Pending> pending_ GUARDED_BY(lock_); // at most maxPendingFrames; one queued task per decode()
    std::shared_ptr<H264StreamDecoder> stream_ GUARDED_BY(lock_); // created by the first H.264 frame after a reset
    std::uint64_t generation_ GUARDED_BY(lock_) = 0; // bumped by invalidate()
    bool h264Skipped_ GUARDED_BY(lock_) = false; // the next H.264 frame decoded must be a keyframe
    bool keyframeRequested_ GUARDED_BY(lock_) = false; // asked for since the last keyframe taken from the queue
    StalePictureFilter staleFilter_ GUARDED_BY(lock_); // in arrival order
    bool jpegFailureReported_ = false; // decoding queue only
};

} // namespace zr
