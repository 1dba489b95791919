#include "Capture/HardwareH264Encoder.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "Capture/AnnexB.h"
#include "Platform/LibavH264Encoder.h"
#include "Support/Log.h"
#include "Support/VideoPathProbe.h"

namespace zr {

namespace {
const Log hardwareH264EncoderLog("encoder");
} // namespace

// One encoding session. Whoever encodes holds a reference, so a reconfiguration or
// invalidate() on another thread never destroys it mid-picture; its own mutex keeps
// pictures going in one at a time.
struct HardwareH264Encoder::Session {
    Mutex mutex;
    // Set before the session is shared. Pictures go in under `mutex`; its name is fixed
    // when it opens and may be read without it.
    std::unique_ptr<LibavH264Encoder> codec;
    int width = 0;
    int height = 0;
    std::int64_t lastPts GUARDED_BY(mutex) = 0;
    bool anyEncoded GUARDED_BY(mutex) = false;
};

std::shared_ptr<HardwareH264Encoder> HardwareH264Encoder::create(
    FrameHandler onFrame, std::shared_ptr<Clock> clock, CodecFactory codecFactory)
{
    return std::shared_ptr<HardwareH264Encoder>(
        new HardwareH264Encoder(std::move(onFrame), std::move(clock), std::move(codecFactory)));
}

HardwareH264Encoder::HardwareH264Encoder(FrameHandler onFrame, std::shared_ptr<Clock> clock, CodecFactory codecFactory)
    : onFrame_(std::move(onFrame))
    , clock_(std::move(clock))
    , codecFactory_(codecFactory ? std::move(codecFactory) : CodecFactory(&LibavH264Encoder::open))
{
}

HardwareH264Encoder::~HardwareH264Encoder()
{
    invalidate();
}

void HardwareH264Encoder::configure(std::int64_t width, std::int64_t height, std::int64_t bitrateBps, std::int64_t fps)
{
    const int normalisedWidth = normalisedEncoderDimension(width);
    const int normalisedHeight = normalisedEncoderDimension(height);
    std::shared_ptr<Session> previous;
    std::uint64_t generation = 0;
    {
        MutexLock lock(lock_);
        if (session_ && normalisedWidth == width_ && normalisedHeight == height_ && bitrateBps == bitrate_
            && fps == fps_) {
            return;
        }
        previous = std::move(session_);
        width_ = normalisedWidth;
        height_ = normalisedHeight;
        bitrate_ = bitrateBps;
        fps_ = fps;
        generation = ++generation_;
    }
    // Everything slow happens from here on, outside the lock: the old session is let go (a
    // picture still being encoded on it keeps it until done) and the new codec is opened.
    previous.reset();

    // Values no encoder accepts are clamped for the codec alone; the stored ones stay as given.
    const std::int64_t codecBitrate = std::clamp<std::int64_t>(bitrateBps, 10'000, 1'000'000'000);
    const H264EncoderSettings settings{
        .width = normalisedWidth,
        .height = normalisedHeight,
        .bitrateBps = codecBitrate,
        .fps = static_cast<int>(std::clamp<std::int64_t>(fps, 1, 240)),
        .maxBytesPerSecond = encoderMaxBytesPerSecond(codecBitrate),
    };
    auto opening = codecFactory_(settings);
    if (!opening.encoder) {
        hardwareH264EncoderLog.warning("no encoding session for ", normalisedWidth, "x", normalisedHeight, " at ",
            codecBitrate, " bit/s and ", settings.fps, " fps, no video until the next configuration: ", opening.error);
        return;
    }
    auto session = std::make_shared<Session>();
    session->codec = std::move(opening.encoder);
    session->width = normalisedWidth;
    session->height = normalisedHeight;
    MutexLock lock(lock_);
    if (generation != generation_) {
        return; // a newer configure() or invalidate() came meanwhile; ours goes after the lock
    }
    session_ = std::move(session);
    forceNextKeyframe_ = true;
}

bool HardwareH264Encoder::encode(const YuvPicture& picture, std::int64_t presentationTimeMs)
{
    std::shared_ptr<Session> session;
    bool forceKeyframe = false;
    {
        MutexLock lock(lock_);
        if (!session_) {
            return false;
        }
        session = session_;
        forceKeyframe = std::exchange(forceNextKeyframe_, false);
    }

    std::optional<LibavH264Encoder::Packet> packet;
    {
        MutexLock sessionLock(session->mutex);
        // The encoder needs strictly increasing times; two pictures in one millisecond happen.
        const std::int64_t pts
            = session->anyEncoded ? std::max(presentationTimeMs, session->lastPts + 1) : presentationTimeMs;
        const videoprobe::StepTimer encoding(videoprobe::Step::encode);
        packet = session->codec->encode(picture, pts, forceKeyframe);
        if (packet) {
            session->lastPts = pts;
            session->anyEncoded = true;
        }
    }
    if (!packet) {
        if (forceKeyframe) {
            // The keyframe somebody asked for is still owed.
            MutexLock lock(lock_);
            forceNextKeyframe_ = true;
        }
        return false;
    }

    EncodedVideoFrame frame{
        .codec = VideoCodecType::h264AnnexB,
        .isKeyframe = packet->keyframe,
        .width = session->width,
        .height = session->height,
        .timestampMs = millisecondsSince1970(*clock_),
        .payload = annexb::canonicalAccessUnit(packet->annexB, packet->keyframe),
    };
    if (!frame.payload.empty() && onFrame_) {
        onFrame_(std::move(frame));
    }
    return true;
}

void HardwareH264Encoder::requestKeyframe()
{
    MutexLock lock(lock_);
    forceNextKeyframe_ = true;
}

bool HardwareH264Encoder::keyframeOwed() const
{
    MutexLock lock(lock_);
    return forceNextKeyframe_;
}

void HardwareH264Encoder::invalidate()
{
    std::shared_ptr<Session> session;
    {
        MutexLock lock(lock_);
        session = std::move(session_);
        ++generation_; // a session still being built is not installed
    }
    // Released here, outside the lock; a picture still being encoded keeps it alive until done.
}

CaptureSize HardwareH264Encoder::configuredSize() const
{
    MutexLock lock(lock_);
    return {width_, height_};
}

bool HardwareH264Encoder::hasSession() const
{
    MutexLock lock(lock_);
    return session_ != nullptr;
}

std::string HardwareH264Encoder::encoderName() const
{
    MutexLock lock(lock_);
    return session_ ? session_->codec->encoderName() : std::string();
}

} // namespace zr
