#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Models/ProtocolMessages.h"
#include "Models/VideoImage.h"
#include "Support/Bytes.h"
#include "Support/SerialQueue.h"

namespace zr {

class H264StreamDecoder;

// The controller's decoder: each received video frame (H.264 Annex-B or JPEG) back into a
// BGRA picture. decode() returns at once; decoding runs on the decoder's own serial queue,
// in arrival order, and pictures reach the handler there.
class HardwareVideoDecoder : public std::enable_shared_from_this<HardwareVideoDecoder> {
public:
    using ImageHandler = std::function<void(std::shared_ptr<const VideoImage>)>;

    static std::shared_ptr<HardwareVideoDecoder> create(ImageHandler onImage);
    ~HardwareVideoDecoder();
    HardwareVideoDecoder(const HardwareVideoDecoder&) = delete;
    HardwareVideoDecoder& operator=(const HardwareVideoDecoder&) = delete;

    // Queues one frame. Only the header's codec is looked at. Every failure is silent.
    void decode(const VideoFrameHeader& header, Bytes payload);

    // Forgets the stream: frames still queued or being decoded produce nothing, and H.264
    // frames are dropped until a keyframe with its parameter sets arrives. Safe from any thread.
    void invalidate();

    // Runs `done` on the decoding queue after every frame queued before this call.
    void afterQueuedFrames(std::function<void()> done);

    // The NAL units of an Annex-B payload (see annexb::splitUnits).
    static std::vector<ByteView> splitAnnexBNALUs(ByteView payload);

private:
    explicit HardwareVideoDecoder(ImageHandler onImage);
    void decodeNow(VideoCodecType codec, const Bytes& payload, std::uint64_t generation);

    const ImageHandler onImage_;
    const std::shared_ptr<SerialQueue> queue_;

    std::mutex lock_;
    std::shared_ptr<H264StreamDecoder> stream_; // created by the first H.264 frame after a reset
    std::uint64_t generation_ = 0; // bumped by invalidate()
};

} // namespace zr
