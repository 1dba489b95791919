#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Capture/EncodedVideoFrame.h"
#include "Network/SessionTransport.h"
#include "Security/SessionCipher.h"

namespace zr {

// The host's video path: flow control, the frame header and its sequence, and sealing and
// handing over under the session's send lock. At most `maxOrdinaryInFlight` ordinary frames
// wait for their send to complete; further ordinary frames are dropped before they are
// sealed, keyframes never.
class HostVideoSender : public std::enable_shared_from_this<HostVideoSender> {
public:
    static constexpr int maxOrdinaryInFlight = 2;

    enum class Outcome { sent, dropped, sealFailed };

    static std::shared_ptr<HostVideoSender> create() { return std::shared_ptr<HostVideoSender>(new HostVideoSender()); }

    // One frame from the encoder; frames come one at a time. `packetSendLock` is the lock
    // under which every sealed packet of the session is sealed and handed to the transport.
    Outcome send(const EncodedVideoFrame& frame, SessionTransport& transport, SessionCipherProtocol& cipher,
        std::mutex& packetSendLock);

    // The header a frame goes out with, for the sequence number given.
    static VideoFrameHeader headerFor(const EncodedVideoFrame& frame, std::uint32_t sequence);

    // The session ended: nothing is in flight any more.
    void reset();
    int inFlight() const;
    std::uint32_t lastSequence() const;

private:
    HostVideoSender() = default;

    void completed();

    mutable std::mutex videoSendLock_; // guards inFlight_
    int inFlight_ = 0;
    std::atomic<std::uint32_t> sequence_{0}; // advanced by send() only, one frame at a time
};

} // namespace zr
