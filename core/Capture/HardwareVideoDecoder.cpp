#include "Capture/HardwareVideoDecoder.h"

#include <utility>

#include "Capture/AnnexB.h"
#include "Capture/H264StreamDecoder.h"
#include "Capture/JPEGFrameCodec.h"
#include "Capture/VideoThreads.h"

namespace zr {

std::shared_ptr<HardwareVideoDecoder> HardwareVideoDecoder::create(ImageHandler onImage)
{
    return std::shared_ptr<HardwareVideoDecoder>(new HardwareVideoDecoder(std::move(onImage)));
}

HardwareVideoDecoder::HardwareVideoDecoder(ImageHandler onImage)
    : onImage_(std::move(onImage))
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

void HardwareVideoDecoder::decode(const VideoFrameHeader& header, Bytes payload)
{
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(lock_);
        generation = generation_;
    }
    queue_->post([weak = weak_from_this(), codec = header.codec, payload = std::move(payload), generation] {
        if (const auto self = weak.lock()) {
            self->decodeNow(codec, payload, generation);
        }
    });
}

void HardwareVideoDecoder::decodeNow(VideoCodecType codec, const Bytes& payload, std::uint64_t generation)
{
    std::vector<VideoImage> images;
    if (codec == VideoCodecType::h264AnnexB) {
        std::shared_ptr<H264StreamDecoder> stream;
        {
            std::lock_guard lock(lock_);
            if (generation != generation_) {
                return;
            }
            if (!stream_) {
                stream_ = std::make_shared<H264StreamDecoder>();
            }
            stream = stream_;
        }
        // Decoded outside the lock with our own reference: invalidate() never waits for a
        // picture, and never pulls the context from under one.
        images = stream->decode(payload);
    } else if (auto image = JPEGFrameCodec::decode(payload)) {
        images.push_back(std::move(*image));
    }
    for (auto& image : images) {
        {
            std::lock_guard lock(lock_);
            if (generation != generation_) {
                return;
            }
        }
        if (onImage_) {
            onImage_(std::make_shared<const VideoImage>(std::move(image)));
        }
    }
}

void HardwareVideoDecoder::invalidate()
{
    std::shared_ptr<H264StreamDecoder> stream;
    {
        std::lock_guard lock(lock_);
        ++generation_;
        stream = std::move(stream_);
    }
}

void HardwareVideoDecoder::afterQueuedFrames(std::function<void()> done)
{
    queue_->post(std::move(done));
}

} // namespace zr
