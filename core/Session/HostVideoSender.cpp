/*
 * Numbers, seals and hands over encoded video frames, and counts how many the transport still
 * holds. send() counts a frame in before handing it over and completed() counts it out, while
 * hasRoom() and admitKeyframeRequest() read those counts to hold back new work. The counts and
 * times are guarded by videoSendLock_, which is not held while sealing, handing over or calling
 * the stall handler. reset() starts a new generation, so late completions of an earlier one change
 * nothing.
 */
#include "Session/HostVideoSender.h"

#include <algorithm>
#include <limits>

#include "Support/VideoPathProbe.h"

namespace zr {

VideoFrameHeader HostVideoSender::headerFor(const EncodedVideoFrame& frame, std::uint32_t sequence)
{
    constexpr int maxDimension = std::numeric_limits<std::uint16_t>::max();
    VideoFrameHeader header;
    header.codec = frame.codec;
    header.isKeyframe = frame.isKeyframe;
    header.width = static_cast<std::uint16_t>(std::clamp(frame.width, 0, maxDimension));
    header.height = static_cast<std::uint16_t>(std::clamp(frame.height, 0, maxDimension));
    header.timestampMs = frame.timestampMs;
    header.sequence = sequence;
    return header;
}

// With a limit of 2, one frame in flight leaves room when nothing is in the pipeline (1 + 0), but
// not when another is already captured (1 + 1).
bool HostVideoSender::hasRoom(int framesInPipeline) const
{
    MutexLock lock(videoSendLock_);
    return inFlight_ + std::max(framesInPipeline, 0) < maxOrdinaryInFlight;
}

bool HostVideoSender::admitKeyframeRequest(Duration frameInterval)
{
    const MonotonicTime now = clock_->monotonicNow();
    MutexLock lock(videoSendLock_);
    if (keyframesInFlight_ > 0
        || (lastKeyframeRequestAdmitted_ && now - *lastKeyframeRequestAdmitted_ < frameInterval)) {
        return false;
    }
    // The time moves only on admission, so refused requests do not lengthen the wait: at 33 ms,
    // one admitted at 0 turns down another at 20 but not one at 40.
    lastKeyframeRequestAdmitted_ = now;
    return true;
}

void HostVideoSender::setOnStallEnded(StallEndHandler handler)
{
    MutexLock lock(videoSendLock_);
    onStallEnded_ = std::move(handler);
}

HostVideoSender::Outcome HostVideoSender::send(
    const EncodedVideoFrame& frame, SessionTransport& transport, SessionCipherProtocol& cipher, Mutex& packetSendLock)
{
    std::uint64_t generation = 0;
    const MonotonicTime now = clock_->monotonicNow();
    {
        MutexLock lock(videoSendLock_);
        // With nothing in flight the measure starts afresh, so an idle stretch before this frame
        // is not taken for a stall.
        if (inFlight_ == 0) {
            lastProgress_ = now;
        }
        ++inFlight_;
        keyframesInFlight_ += frame.isKeyframe ? 1 : 0;
        generation = generation_;
    }
    const std::uint32_t sequence = ++sequence_; // wraps
    const Bytes header = headerFor(frame, sequence).encode();
    Bytes payload;
    payload.reserve(header.size() + frame.payload.size());
    payload.insert(payload.end(), header.begin(), header.end());
    payload.insert(payload.end(), frame.payload.begin(), frame.payload.end());

    bool sealed = false;
    {
        // Sealing and hand-over share one hold of the lock, so packets reach the transport in the
        // order they were sealed.
        MutexLock sendLock(packetSendLock);
        try {
            videoprobe::StepTimer sealing(videoprobe::Step::seal);
            Bytes packet = cipher.seal(SessionPayloadKind::videoFrame, payload);
            sealing.stop();
            sealed = true;
            if (auto* probe = videoprobe::installed()) {
                probe->frameSent(sequence, videoprobe::CaptureScope::current());
            }
            transport.send(WireFrameKind::encryptedPacket, std::move(packet),
                [weak = weak_from_this(), sending = videoprobe::now(), generation, key = frame.isKeyframe](
                    const std::optional<Error>&) {
                    if (auto* probe = videoprobe::installed(); probe != nullptr && sending != videoprobe::TimePoint{}) {
                        probe->step(videoprobe::Step::send, sending, std::chrono::steady_clock::now());
                    }
                    if (auto self = weak.lock()) {
                        self->completed(generation, key);
                    }
                });
        } catch (const std::exception&) {
            sealed = false;
        }
    }
    if (!sealed) {
        // A frame that failed here must still be counted out, or it would go on taking up room.
        completed(generation, frame.isKeyframe);
        return Outcome::sealFailed;
    }
    return Outcome::sent;
}

void HostVideoSender::completed(std::uint64_t generation, bool keyframe)
{
    const MonotonicTime now = clock_->monotonicNow();
    StallEndHandler stallEnded;
    {
        MutexLock lock(videoSendLock_);
        if (generation != generation_) {
            return;
        }
        inFlight_ = std::max(inFlight_ - 1, 0);
        keyframesInFlight_ = std::max(keyframesInFlight_ - (keyframe ? 1 : 0), 0);
        // Frames handed over at 0 and 100 ms that leave at 1700 and 1710 ms report one stall: the
        // first gap is 1700, the second only 10.
        if (now - lastProgress_ > stallThreshold) {
            stallEnded = onStallEnded_;
        }
        lastProgress_ = now;
    }
    if (stallEnded) {
        stallEnded();
    }
}

void HostVideoSender::reset()
{
    MutexLock lock(videoSendLock_);
    ++generation_;
    inFlight_ = 0;
    keyframesInFlight_ = 0;
    lastKeyframeRequestAdmitted_.reset();
}

int HostVideoSender::inFlight() const
{
    MutexLock lock(videoSendLock_);
    return inFlight_;
}

} // namespace zr
