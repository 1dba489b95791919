#include "Platform/LibavH264Decoder.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "Models/VideoImage.h"
#include "Platform/LibAv.h"

namespace zr {

struct LibavH264Decoder::State {
    av::CodecContextPtr context;
    av::PacketPtr packet = av::PacketPtr(av_packet_alloc());
    av::FramePtr frame = av::FramePtr(av_frame_alloc());
};

std::unique_ptr<LibavH264Decoder> LibavH264Decoder::open()
{
    av::configureLogging();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    auto state = std::make_unique<State>();
    if (codec == nullptr || !state->packet || !state->frame) {
        return nullptr;
    }
    state->context.reset(avcodec_alloc_context3(codec));
    if (!state->context) {
        return nullptr;
    }
    AVCodecContext* context = state->context.get();
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->thread_type = FF_THREAD_SLICE; // frame threads would hold pictures back
    context->thread_count = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1U, 4U));
    // A peer's parameter sets decide the allocation size: refuse anything past our limit.
    context->max_pixels = maxPicturePixels;
    if (avcodec_open2(context, codec, nullptr) < 0) {
        return nullptr;
    }
    return std::unique_ptr<LibavH264Decoder>(new LibavH264Decoder(std::move(state)));
}

LibavH264Decoder::LibavH264Decoder(std::unique_ptr<State> state) : state_(std::move(state))
{
}

LibavH264Decoder::~LibavH264Decoder() = default;

std::vector<std::shared_ptr<YuvPicture>> LibavH264Decoder::decode(ByteView annexB)
{
    std::vector<std::shared_ptr<YuvPicture>> pictures;
    if (annexB.empty() || annexB.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return pictures;
    }
    AVPacket* packet = state_->packet.get();
    if (av_new_packet(packet, static_cast<int>(annexB.size())) < 0) {
        return pictures;
    }
    std::copy(annexB.begin(), annexB.end(), packet->data);
    const int sent = avcodec_send_packet(state_->context.get(), packet);
    av_packet_unref(packet);
    if (sent < 0) {
        return pictures;
    }
    AVFrame* frame = state_->frame.get();
    while (avcodec_receive_frame(state_->context.get(), frame) >= 0) {
        if (acceptablePictureSize(frame->width, frame->height)) {
            pictures.push_back(YuvPicture::referencing(frame));
        }
        av_frame_unref(frame);
    }
    return pictures;
}

} // namespace zr
