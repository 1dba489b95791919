#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Capture/EncodedVideoFrame.h"
#include "Network/SessionTransport.h"
#include "Security/SessionCipher.h"
#include "Support/Clock.h"
#include "Support/ThreadSafety.h"

namespace zr {

// The host's video path: flow control, the frame header and its sequence, and sealing and
// handing over under the session's send lock. A frame is in flight from its hand-over until
// the transport completes it, which is once its bytes have left the socket's buffer. Every
// encoded frame is sent, since later frames refer to it: flow control acts before capture,
// where hasRoom() says whether another ordinary frame may be made (at most
// `maxOrdinaryInFlight` in flight); keyframes are always made and sent.
class HostVideoSender : public std::enable_shared_from_this<HostVideoSender> {
public:
    static constexpr int maxOrdinaryInFlight = 2;
    // Frames in flight that made no progress for this long (none of them left) mean the peer
    // was not reading (an outage, a stall): what it shows next should be the present screen.
    static constexpr Duration stallThreshold = std::chrono::milliseconds(1500);

    enum class Outcome { sent, sealFailed };

    // Told, on the transport's queue, when the frames in flight have left after a stall.
    using StallEndHandler = std::function<void()>;

    static std::shared_ptr<HostVideoSender> create(std::shared_ptr<Clock> clock = SystemClock::shared())
    {
        return std::shared_ptr<HostVideoSender>(new HostVideoSender(std::move(clock)));
    }

    // Whether an ordinary frame may be captured and encoded now, with `framesInPipeline`
    // frames captured and not yet handed to send().
    bool hasRoom(int framesInPipeline = 0) const;

    // Whether the peer's keyframe request is acted on: not while a keyframe is still in
    // flight (it answers the same loss), nor within `frameInterval` of the last one acted on
    // (requests come in bursts).
    bool admitKeyframeRequest(Duration frameInterval);

    void setOnStallEnded(StallEndHandler handler);

    // One frame from the encoder; frames come one at a time. `packetSendLock` is the lock
    // under which every sealed packet of the session is sealed and handed to the transport.
    Outcome send(const EncodedVideoFrame& frame, SessionTransport& transport, SessionCipherProtocol& cipher,
        Mutex& packetSendLock) EXCLUDES(packetSendLock, videoSendLock_);

    // The header a frame goes out with, for the sequence number given.
    static VideoFrameHeader headerFor(const EncodedVideoFrame& frame, std::uint32_t sequence);

    // The session ended: nothing is in flight any more.
    void reset();
    int inFlight() const;

private:
    explicit HostVideoSender(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) { }

    void completed(std::uint64_t generation, bool keyframe) EXCLUDES(videoSendLock_);

    const std::shared_ptr<Clock> clock_;
    mutable Mutex videoSendLock_;
    int inFlight_ GUARDED_BY(videoSendLock_) = 0;
    int keyframesInFlight_ GUARDED_BY(videoSendLock_) = 0;
    // Bumped by reset(): completions of an earlier session lapse.
    std::uint64_t generation_ GUARDED_BY(videoSendLock_) = 0;
    // The last completion, or the hand-over that ended an idle time.
    MonotonicTime lastProgress_ GUARDED_BY(videoSendLock_){};
    std::optional<MonotonicTime> lastKeyframeRequestAdmitted_ GUARDED_BY(videoSendLock_);
    StallEndHandler onStallEnded_ GUARDED_BY(videoSendLock_);
    std::atomic<std::uint32_t> sequence_{0}; // advanced by send() only, one frame at a time
};

} // namespace zr
