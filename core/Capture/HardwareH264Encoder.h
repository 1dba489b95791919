#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Capture/EncodedVideoFrame.h"
#include "Models/CaptureGeometry.h"
#include "Platform/LibavH264Encoder.h"
#include "Platform/VideoPicture.h"
#include "Support/Clock.h"
#include "Support/ThreadSafety.h"

namespace zr {

// Real-time H.264 for the host's stream: pictures in, Annex-B access units out (4-byte start
// codes, the parameter sets in front of every keyframe). Any thread may call any operation.
class HardwareH264Encoder {
public:
    using FrameHandler = std::function<void(EncodedVideoFrame)>;
    // Opens the codec of one session; LibavH264Encoder::open unless a test injects another.
    using CodecFactory = std::function<H264EncoderOpening(const H264EncoderSettings&)>;

    // The handler runs on the thread that called encode(), after every lock is released.
    static std::shared_ptr<HardwareH264Encoder> create(
        FrameHandler onFrame, std::shared_ptr<Clock> clock = SystemClock::shared(), CodecFactory codecFactory = {});
    ~HardwareH264Encoder();
    HardwareH264Encoder(const HardwareH264Encoder&) = delete;
    HardwareH264Encoder& operator=(const HardwareH264Encoder&) = delete;

    // Builds the encoding session, or rebuilds it when a value differs from the stored ones.
    // A new session starts with a keyframe. A session that cannot be built leaves the encoder
    // silent until the next configure, and the reason is logged. The codec is built outside
    // the encoder's lock, so the other operations never wait for it; when configure() or
    // invalidate() is called again meanwhile, the newest call wins.
    void configure(std::int64_t width, std::int64_t height, std::int64_t bitrateBps, std::int64_t fps);

    // Encodes one I420 picture of the configured size; false when there is no session or the
    // encoder refused it. Presentation times are milliseconds on one monotonic clock.
    bool encode(const YuvPicture& picture, std::int64_t presentationTimeMs);

    // The next encoded picture is an IDR picture with its parameter sets.
    void requestKeyframe();
    // A keyframe was asked for (or a new session starts) and no picture has been encoded since.
    bool keyframeOwed() const;

    // Ends the session; a picture being encoded meanwhile finishes on it. The stored values stay.
    void invalidate();

    CaptureSize configuredSize() const;
    bool hasSession() const;
    // The libavcodec encoder of the current session, or empty.
    std::string encoderName() const;

private:
    struct Session;
    HardwareH264Encoder(FrameHandler onFrame, std::shared_ptr<Clock> clock, CodecFactory codecFactory);

    const FrameHandler onFrame_;
    const std::shared_ptr<Clock> clock_;
    const CodecFactory codecFactory_;

    mutable Mutex lock_;
    std::shared_ptr<Session> session_ GUARDED_BY(lock_);
    int width_ GUARDED_BY(lock_) = 0;
    int height_ GUARDED_BY(lock_) = 0;
    std::int64_t bitrate_ GUARDED_BY(lock_) = 2'500'000;
    std::int64_t fps_ GUARDED_BY(lock_) = 24;
    bool forceNextKeyframe_ GUARDED_BY(lock_) = false;
    // Bumped by configure() and invalidate(): older builds lapse.
    std::uint64_t generation_ GUARDED_BY(lock_) = 0;
};

} // namespace zr
