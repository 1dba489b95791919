/*
 * Wraps one libavcodec H.264 context that turns Annex-B access units into reference-held pictures.
 * open() builds and configures the context together with one packet and one frame, which every
 * decode() call reuses. decode() copies the input into the packet, sends it, then receives frames
 * until the decoder wants more input. Failures come back as text through explain(), where a later
 * reason overwrites an earlier one.
 */
#include "Platform/LibavH264Decoder.h"

#include <algorithm>
#include <limits>
#include <string>
#include <thread>
#include <utility>

#include "Models/VideoImage.h"
#include "Platform/LibAv.h"
#include "Support/VideoPathProbe.h"

namespace zr {

struct LibavH264Decoder::State {
    av::CodecContextPtr context;
    av::PacketPtr packet = av::PacketPtr(av_packet_alloc());
    av::FramePtr frame = av::FramePtr(av_frame_alloc());
};

namespace {

void explain(std::string* whyNot, std::string reason)
{
    if (whyNot != nullptr) {
        *whyNot = std::move(reason);
    }
}

} // namespace

std::unique_ptr<LibavH264Decoder> LibavH264Decoder::open(std::string* whyNot)
{
    av::configureLogging();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) {
        explain(whyNot, "libavcodec has no H.264 decoder");
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->context.reset(avcodec_alloc_context3(codec));
    // The packet and frame were allocated by State's member initialisers, so this one test covers
    // all three allocations.
    if (!state->context || !state->packet || !state->frame) {
        explain(whyNot, "out of memory for an H.264 decoder");
        return nullptr;
    }
    AVCodecContext* context = state->context.get();
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->thread_type = FF_THREAD_SLICE; // frame threads would hold pictures back
    // hardware_concurrency() may return 0 when the count is unknown; the clamp makes that 1, and
    // turns 16 cores into 4.
    context->thread_count = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1U, 4U));
    // A peer's parameter sets decide the allocation size: refuse anything past our limit.
    context->max_pixels = maxPicturePixels;
    if (const int status = avcodec_open2(context, codec, nullptr); status < 0) {
        explain(whyNot, "cannot open the H.264 decoder: " + av::errorText(status));
        return nullptr;
    }
    return std::unique_ptr<LibavH264Decoder>(new LibavH264Decoder(std::move(state)));
}

LibavH264Decoder::LibavH264Decoder(std::unique_ptr<State> state) : state_(std::move(state))
{
}

// Defined here because unique_ptr can only delete State where it is a complete type.
LibavH264Decoder::~LibavH264Decoder() = default;

std::vector<std::shared_ptr<YuvPicture>> LibavH264Decoder::decode(ByteView annexB, std::string* whyNot)
{
    std::vector<std::shared_ptr<YuvPicture>> pictures;
    if (annexB.empty() || annexB.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return pictures;
    }
    AVPacket* packet = state_->packet.get();
    // Allocates the padding libavcodec requires past the end of the data, which the caller's view
    // need not have.
    if (const int status = av_new_packet(packet, static_cast<int>(annexB.size())); status < 0) {
        explain(whyNot, av::errorText(status));
        return pictures;
    }
    std::copy(annexB.begin(), annexB.end(), packet->data);
    const int sent = avcodec_send_packet(state_->context.get(), packet);
    av_packet_unref(packet);
    if (sent < 0) {
        explain(whyNot, av::errorText(sent));
        return pictures;
    }
    AVFrame* frame = state_->frame.get();
    int received = 0;
    // Draining fully here keeps the next send from being refused with EAGAIN for unread output.
    while ((received = avcodec_receive_frame(state_->context.get(), frame)) >= 0) {
        if (acceptablePictureSize(frame->width, frame->height)) {
            if (auto* probe = videoprobe::installed();
                probe != nullptr && (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0)) {
                probe->pictureDamaged();
            }
            pictures.push_back(YuvPicture::referencing(frame));
        } else {
            explain(whyNot,
                "a picture of " + std::to_string(frame->width) + "x" + std::to_string(frame->height)
                    + " is larger than we accept");
        }
        av_frame_unref(frame);
    }
    // EAGAIN is the normal end of the loop: the decoder needs another access unit.
    if (received != AVERROR(EAGAIN) && received != AVERROR_EOF) {
        explain(whyNot, av::errorText(received));
    }
    return pictures;
}

} // namespace zr
