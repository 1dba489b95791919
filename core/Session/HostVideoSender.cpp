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

HostVideoSender::Outcome HostVideoSender::send(const EncodedVideoFrame& frame, SessionTransport& transport,
    SessionCipherProtocol& cipher, std::mutex& packetSendLock)
{
    {
        std::lock_guard lock(videoSendLock_);
        if (inFlight_ >= maxOrdinaryInFlight && !frame.isKeyframe) {
            return Outcome::dropped;
        }
        ++inFlight_;
    }
    const std::uint32_t sequence = ++sequence_; // wraps
    const Bytes header = headerFor(frame, sequence).encode();
    Bytes payload;
    payload.reserve(header.size() + frame.payload.size());
    payload.insert(payload.end(), header.begin(), header.end());
    payload.insert(payload.end(), frame.payload.begin(), frame.payload.end());

    bool sealed = false;
    {
        std::lock_guard sendLock(packetSendLock);
        try {
            videoprobe::StepTimer sealing(videoprobe::Step::seal);
            Bytes packet = cipher.seal(SessionPayloadKind::videoFrame, payload);
            sealing.stop();
            sealed = true;
            if (auto* probe = videoprobe::installed()) {
                probe->frameSent(sequence, videoprobe::CaptureScope::current());
            }
            transport.send(WireFrameKind::encryptedPacket, std::move(packet),
                [weak = weak_from_this(), sending = videoprobe::now()](const std::optional<Error>&) {
                    if (auto* probe = videoprobe::installed(); probe != nullptr && sending != videoprobe::TimePoint{}) {
                        probe->step(videoprobe::Step::send, sending, std::chrono::steady_clock::now());
                    }
                    if (auto self = weak.lock()) {
                        self->completed();
                    }
                });
        } catch (const std::exception&) {
            sealed = false;
        }
    }
    if (!sealed) {
        completed();
        return Outcome::sealFailed;
    }
    return Outcome::sent;
}

void HostVideoSender::completed()
{
    std::lock_guard lock(videoSendLock_);
    if (inFlight_ > 0) {
        --inFlight_;
    }
}

void HostVideoSender::reset()
{
    std::lock_guard lock(videoSendLock_);
    inFlight_ = 0;
}

int HostVideoSender::inFlight() const
{
    std::lock_guard lock(videoSendLock_);
    return inFlight_;
}

std::uint32_t HostVideoSender::lastSequence() const
{
    return sequence_.load();
}

} // namespace zr
