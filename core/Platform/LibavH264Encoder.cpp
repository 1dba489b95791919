#include "Platform/LibavH264Encoder.h"

#include <libyuv/convert_from.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>

#include "Platform/LibAv.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

namespace zr {

namespace {

// libx264 for screen content in real time. The fastest preset, with what High profile adds
// put back (CABAC, 8x8 transforms), the deblocking filter, and the intra partitions that
// keep text sharp. At 1920x1080 this encodes in about 8 ms on 8 cores against about 13 ms
// for "superfast" (see bench/bench_video.cpp).
constexpr const char* x264Preset = "ultrafast";
constexpr const char* x264Parameters = "cabac=1:8x8dct=1:deblock=0,0:partitions=i8x8,i4x4";

// A hardware encoder that failed to open once is not tried again in this process: the
// machine will not grow one, and probing costs a device open each time.
std::atomic<bool> nvencUnavailable{false};
std::atomic<bool> vaapiUnavailable{false};

void setCommonFields(AVCodecContext* context, const H264EncoderSettings& settings)
{
    context->width = settings.width;
    context->height = settings.height;
    context->time_base = {1, 1000};
    context->framerate = {settings.fps, 1};
    context->gop_size = settings.fps * 3; // a keyframe at least every 3 seconds
    context->max_b_frames = 0; // output in submission order
    context->bit_rate = settings.bitrateBps;
    context->rc_max_rate = settings.maxBytesPerSecond * 8;
    context->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(settings.maxBytesPerSecond * 8, INT32_MAX));
    context->profile = FF_PROFILE_H264_HIGH;
    context->color_primaries = AVCOL_PRI_BT709;
    context->color_trc = AVCOL_TRC_BT709;
    context->colorspace = AVCOL_SPC_BT709;
    context->color_range = AVCOL_RANGE_MPEG;
    context->flags &= ~AV_CODEC_FLAG_GLOBAL_HEADER; // parameter sets in band, before every keyframe
}

} // namespace

struct LibavH264Encoder::State {
    std::string name;
    av::CodecContextPtr context;
    av::BufferRefPtr hardwareFrames; // VA-API only: the pool pictures are uploaded into
    av::FramePtr input = av::FramePtr(av_frame_alloc());
    av::FramePtr staging = av::FramePtr(av_frame_alloc()); // VA-API: NV12 copy before upload
    av::FramePtr hardwareFrame = av::FramePtr(av_frame_alloc());
    av::PacketPtr packet = av::PacketPtr(av_packet_alloc());
};

namespace {

// A context for the named encoder with the fields every back end shares, not yet opened;
// null when this libavcodec has no such encoder.
av::CodecContextPtr newEncoderContext(const char* name, const H264EncoderSettings& settings)
{
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (codec == nullptr) {
        return nullptr;
    }
    av::CodecContextPtr context(avcodec_alloc_context3(codec));
    if (context) {
        setCommonFields(context.get(), settings);
    }
    return context;
}

av::CodecContextPtr openX264(const H264EncoderSettings& settings)
{
    av::CodecContextPtr context = newEncoderContext("libx264", settings);
    if (!context) {
        return nullptr;
    }
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->thread_count = 0; // x264 picks; zerolatency makes them slice threads (no added delay)
    av_opt_set(context->priv_data, "preset", x264Preset, 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    av_opt_set(context->priv_data, "profile", "high", 0);
    av_opt_set_int(context->priv_data, "forced-idr", 1, 0);
    av_opt_set_int(context->priv_data, "a53cc", 0, 0);
    av_opt_set(context->priv_data, "x264-params", x264Parameters, 0);
    if (avcodec_open2(context.get(), context->codec, nullptr) < 0) {
        return nullptr;
    }
    return context;
}

av::CodecContextPtr openNvenc(const H264EncoderSettings& settings)
{
    av::CodecContextPtr context = newEncoderContext("h264_nvenc", settings);
    if (!context) {
        return nullptr;
    }
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    av_opt_set(context->priv_data, "preset", "p1", 0);
    av_opt_set(context->priv_data, "tune", "ull", 0);
    av_opt_set_int(context->priv_data, "zerolatency", 1, 0);
    av_opt_set_int(context->priv_data, "forced-idr", 1, 0);
    av_opt_set(context->priv_data, "profile", "high", 0);
    if (avcodec_open2(context.get(), context->codec, nullptr) < 0) {
        return nullptr;
    }
    return context;
}

av::CodecContextPtr openVaapi(const H264EncoderSettings& settings, av::BufferRefPtr& framesOut)
{
    if (avcodec_find_encoder_by_name("h264_vaapi") == nullptr) {
        return nullptr;
    }
    AVBufferRef* rawDevice = nullptr;
    if (av_hwdevice_ctx_create(&rawDevice, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) < 0) {
        return nullptr;
    }
    const av::BufferRefPtr device(rawDevice);
    av::BufferRefPtr frames(av_hwframe_ctx_alloc(device.get()));
    if (!frames) {
        return nullptr;
    }
    auto* framesContext = reinterpret_cast<AVHWFramesContext*>(frames->data);
    framesContext->format = AV_PIX_FMT_VAAPI;
    framesContext->sw_format = AV_PIX_FMT_NV12;
    framesContext->width = settings.width;
    framesContext->height = settings.height;
    framesContext->initial_pool_size = 4;
    if (av_hwframe_ctx_init(frames.get()) < 0) {
        return nullptr;
    }
    av::CodecContextPtr context = newEncoderContext("h264_vaapi", settings);
    if (!context) {
        return nullptr;
    }
    context->pix_fmt = AV_PIX_FMT_VAAPI;
    context->hw_frames_ctx = av_buffer_ref(frames.get());
    av_opt_set(context->priv_data, "rc_mode", "VBR", 0);
    if (avcodec_open2(context.get(), context->codec, nullptr) < 0) {
        return nullptr;
    }
    framesOut = std::move(frames);
    return context;
}

} // namespace

std::unique_ptr<LibavH264Encoder> LibavH264Encoder::open(const H264EncoderSettings& settings)
{
    av::configureLogging();
    auto state = std::make_unique<State>();
    if (!state->input || !state->staging || !state->hardwareFrame || !state->packet || settings.width < 16
        || settings.height < 16 || settings.fps <= 0) {
        return nullptr;
    }
    if (!nvencUnavailable.load()) {
        if (auto context = openNvenc(settings)) {
            state->context = std::move(context);
            state->name = "h264_nvenc";
        } else {
            nvencUnavailable = true;
        }
    }
    if (!state->context && !vaapiUnavailable.load()) {
        if (auto context = openVaapi(settings, state->hardwareFrames)) {
            state->context = std::move(context);
            state->name = "h264_vaapi";
        } else {
            vaapiUnavailable = true;
        }
    }
    if (!state->context) {
        state->context = openX264(settings);
        state->name = "libx264";
    }
    if (!state->context) {
        return nullptr;
    }
    return std::unique_ptr<LibavH264Encoder>(new LibavH264Encoder(std::move(state)));
}

LibavH264Encoder::LibavH264Encoder(std::unique_ptr<State> state) : state_(std::move(state))
{
}

LibavH264Encoder::~LibavH264Encoder() = default;

const std::string& LibavH264Encoder::encoderName() const
{
    return state_->name;
}

std::optional<LibavH264Encoder::Packet> LibavH264Encoder::encode(
    const YuvPicture& picture, std::int64_t ptsMs, bool forceKeyframe)
{
    State& state = *state_;
    AVCodecContext* context = state.context.get();
    const AVFrame* source = picture.frame();
    if (source->width != context->width || source->height != context->height || source->format != AV_PIX_FMT_YUV420P) {
        return std::nullopt;
    }
    AVFrame* frame = state.input.get();
    av_frame_unref(frame);
    if (state.hardwareFrames) {
        // VA-API surfaces hold NV12; interleave the chroma, then upload.
        AVFrame* staging = state.staging.get();
        if (staging->width != source->width || staging->height != source->height) {
            av_frame_unref(staging);
            staging->format = AV_PIX_FMT_NV12;
            staging->width = source->width;
            staging->height = source->height;
            if (av_frame_get_buffer(staging, 64) < 0) {
                return std::nullopt;
            }
        }
        libyuv::I420ToNV12(source->data[0], source->linesize[0], source->data[1], source->linesize[1], source->data[2],
            source->linesize[2], staging->data[0], staging->linesize[0], staging->data[1], staging->linesize[1],
            source->width, source->height);
        av_frame_unref(state.hardwareFrame.get());
        if (av_hwframe_get_buffer(state.hardwareFrames.get(), state.hardwareFrame.get(), 0) < 0
            || av_hwframe_transfer_data(state.hardwareFrame.get(), staging, 0) < 0
            || av_frame_ref(frame, state.hardwareFrame.get()) < 0) {
            return std::nullopt;
        }
    } else if (av_frame_ref(frame, source) < 0) {
        return std::nullopt;
    }
    frame->pts = ptsMs;
    frame->pict_type = forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    const int sent = avcodec_send_frame(context, frame);
    av_frame_unref(frame);
    if (sent < 0) {
        return std::nullopt;
    }
    // Without reordering or look-ahead every picture comes straight back as one packet.
    std::optional<Packet> result;
    AVPacket* packet = state.packet.get();
    while (avcodec_receive_packet(context, packet) >= 0) {
        if (!result) {
            result.emplace();
        }
        result->annexB.insert(result->annexB.end(), packet->data, packet->data + packet->size);
        result->keyframe = result->keyframe || (packet->flags & AV_PKT_FLAG_KEY) != 0;
        av_packet_unref(packet);
    }
    return result;
}

} // namespace zr
