/*
 * Queues arriving video frames, decodes them one after another on a serial queue and hands the
 * images to onImage_. decode() stores a frame under lock_ and posts a task; decodeNext() takes the
 * oldest frame, decodes it without the lock and delivers the result. When too many frames wait,
 * decode() drops them and leaves h264Skipped_ for decodeNext(), which then holds H.264 back until
 * a keyframe. invalidate() raises generation_, by which decodeNext() tells that its images are
 * outdated.
 */
#include "Capture/HardwareVideoDecoder.h"

#include <algorithm>
#include <string>
#include <utility>

#include "Capture/AnnexB.h"
#include "Capture/H264StreamDecoder.h"
#include "Capture/JPEGFrameCodec.h"
#include "Capture/VideoThreads.h"
#include "Support/Log.h"
#include "Support/VideoPathProbe.h"

namespace zr {

namespace {

const Log hardwareVideoDecoderLog("decoder");

} // namespace

std::shared_ptr<HardwareVideoDecoder> HardwareVideoDecoder::create(
    ImageHandler onImage, KeyframeRequestHandler onKeyframeNeeded, std::shared_ptr<Clock> clock)
{
    return std::shared_ptr<HardwareVideoDecoder>(
        new HardwareVideoDecoder(std::move(onImage), std::move(onKeyframeNeeded), std::move(clock)));
}

HardwareVideoDecoder::HardwareVideoDecoder(
    ImageHandler onImage, KeyframeRequestHandler onKeyframeNeeded, std::shared_ptr<Clock> clock)
    : onImage_(std::move(onImage))
    , onKeyframeNeeded_(std::move(onKeyframeNeeded))
    , clock_(clock ? std::move(clock) : SystemClock::shared())
    , queue_(SerialQueue::create("com.aldermoor.zrremote.decode", videoPool()))
{
}

HardwareVideoDecoder::~HardwareVideoDecoder()
{
    invalidate();
}

std::vector<ByteView> HardwareVideoDecoder::splitAnnexBNALUs(ByteView payload)
{
    return annexb::splitUnits(payload);
}

void HardwareVideoDecoder::decode(const VideoFrameHeader& header, Bytes payload, std::size_t from)
{
    // Keeps the later subspan() in range; an offset past the end yields an empty payload.
    from = std::min(from, payload.size());
    const MonotonicTime arrival = clock_->monotonicNow();
    bool askForKeyframe = false;
    {
        MutexLock lock(lock_);
        const bool show = staleFilter_.admit(arrival, header);
        pending_.push_back({header.codec, header.isKeyframe, header.sequence, show, std::move(payload), from});
        if (pending_.size() > maxPendingFrames) {
            // Decoding cannot keep up: what waits goes at once, and the stream resumes at a
            // keyframe asked for now rather than at the next scheduled one.
            Pending newest = std::move(pending_.back());
            pending_.pop_back();
            bool h264Dropped = std::ranges::any_of(
                pending_, [](const Pending& frame) { return frame.codec == VideoCodecType::h264AnnexB; });
            pending_.clear();
            // A JPEG or a keyframe needs nothing that was dropped and is kept; any other H.264
            // frame goes with the rest. With P-frames waiting, a new keyframe is kept and nothing
            // is requested, while a new JPEG is kept but a keyframe is still needed for the lost
            // H.264 frames.
            const bool newestStands = newest.codec != VideoCodecType::h264AnnexB || newest.isKeyframe;
            h264Dropped = h264Dropped || !newestStands;
            const bool keyframeNext = newest.codec == VideoCodecType::h264AnnexB && newest.isKeyframe;
            if (newestStands) {
                pending_.push_back(std::move(newest));
            }
            if (h264Dropped && !keyframeNext) {
                h264Skipped_ = true;
                // One request stands until a keyframe is taken from the queue, so repeated
                // overflows don't repeat it.
                askForKeyframe = !keyframeRequested_;
                keyframeRequested_ = true;
            }
        }
    }
    // Called with the lock released, so the handler may call back into this object.
    if (askForKeyframe && onKeyframeNeeded_) {
        onKeyframeNeeded_();
    }
    // One task per frame, so that afterQueuedFrames() stays behind every frame queued before
    // it; a task whose frame was skipped finds the queue shorter and takes the next one.
    queue_->post([weak = weak_from_this()] {
        // The queued task doesn't keep the decoder alive; once the decoder is gone the task does
        // nothing.
        if (const auto self = weak.lock()) {
            self->decodeNext();
        }
    });
}

void HardwareVideoDecoder::decodeNext()
{
    Pending frame;
    std::uint64_t generation = 0;
    bool afterSkip = false;
    std::shared_ptr<H264StreamDecoder> stream;
    {
        MutexLock lock(lock_);
        if (pending_.empty()) {
            return;
        }
        frame = std::move(pending_.front());
        pending_.pop_front();
        generation = generation_;
        if (frame.codec == VideoCodecType::h264AnnexB) {
            // Only an H.264 frame takes the mark; a JPEG leaves it for the next H.264 frame.
            afterSkip = std::exchange(h264Skipped_, false);
            if (frame.isKeyframe) {
                keyframeRequested_ = false; // a later skip asks again
            }
            if (!stream_) {
                stream_ = std::make_shared<H264StreamDecoder>();
            }
            stream = stream_;
        }
    }
    const ByteView bytes = ByteView(frame.payload).subspan(frame.from);
    std::vector<VideoImage> images;
    if (stream) {
        // Decoded outside the lock with our own reference: invalidate() never waits for a
        // picture, and never pulls the context from under one.
        if (afterSkip) {
            // Done here rather than in decode(), because the stream decoder isn't thread-safe and
            // is used only from this queue.
            stream->waitForKeyframe();
        }
        images = stream->decode(bytes);
    } else {
        std::string whyNot;
        if (auto image = JPEGFrameCodec::decode(bytes, &whyNot)) {
            images.push_back(std::move(*image));
            jpegFailureReported_ = false;
        } else if (!std::exchange(jpegFailureReported_, true)) {
            hardwareVideoDecoderLog.warning("JPEG frame not decoded: ", whyNot);
        }
    }
    if (!frame.show) {
        return; // decoded for the frames that refer to it; too old to be seen
    }
    for (auto& image : images) {
        {
            MutexLock lock(lock_);
            // Checked again for each image, since invalidate() may run between two of them. An
            // image already past this check is still delivered.
            if (generation != generation_) {
                return;
            }
        }
        if (auto* probe = videoprobe::installed()) {
            probe->frameDecoded(frame.sequence, std::chrono::steady_clock::now());
        }
        if (onImage_) {
            onImage_(std::make_shared<const VideoImage>(std::move(image)));
        }
    }
}

void HardwareVideoDecoder::invalidate()
{
    // Declared outside the lock's scope so that, if this is the last reference, the codec is torn
    // down after the lock is released.
    std::shared_ptr<H264StreamDecoder> stream;
    {
        MutexLock lock(lock_);
        ++generation_;
        stream = std::move(stream_);
        // Tasks already posted find the queue empty and return, or take a frame that was queued
        // later.
        pending_.clear();
        h264Skipped_ = false;
        keyframeRequested_ = false;
    }
}

void HardwareVideoDecoder::afterQueuedFrames(std::function<void()> done)
{
    queue_->post(std::move(done));
}

} // namespace zr
