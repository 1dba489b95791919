#include "Platform/LibavH264Encoder.h"

#include <dlfcn.h>
#include <libyuv/convert_from.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <thread>
#include <utility>

#include "Platform/LibAv.h"
#include "Support/Log.h"
#include "Support/ThreadSafety.h"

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
// libx264 refuses larger pictures, and leaks what it had set up when it does: checked first.
constexpr int x264LargestDimension = 16384;

const Log libavH264EncoderLog("encoder");

// What this process knows about one hardware back end. Probing costs a device open, so a
// back end found absent is never tried again; other failures are retried at the next open,
// and a reason already logged is not logged again.
struct HardwareBackend {
    const char* name;
    std::atomic<bool> absent{false};
    Mutex mutex;
    std::string lastReason GUARDED_BY(mutex);
};
HardwareBackend nvenc{"h264_nvenc"};
HardwareBackend vaapi{"h264_vaapi"};

void noteOpened(HardwareBackend& backend)
{
    MutexLock lock(backend.mutex);
    backend.lastReason.clear();
}

void noteFailure(HardwareBackend& backend, int code, const std::string& reason)
{
    if (hardwareOpenVerdict(code) == HardwareOpenVerdict::absent) {
        if (!backend.absent.exchange(true)) {
            libavH264EncoderLog.info(backend.name, " is not available here, not tried again: ", reason);
        }
        return;
    }
    bool repeated = false;
    {
        MutexLock lock(backend.mutex);
        repeated = backend.lastReason == reason;
        backend.lastReason = reason;
    }
    if (repeated) {
        libavH264EncoderLog.debug(backend.name, " failed to open again: ", reason);
    } else {
        libavH264EncoderLog.warning(backend.name, " failed to open (tried again at the next configuration): ", reason);
    }
}

void setCommonFields(AVCodecContext* context, const H264EncoderSettings& settings)
{
    context->width = settings.width;
    context->height = settings.height;
    context->time_base = {1, 1000};
    context->framerate = {settings.fps, 1};
    context->gop_size = settings.fps * 3; // a keyframe at least every 3 seconds
    context->max_b_frames = 0; // output in submission order
    context->bit_rate = settings.bitrateBps;
    // Each picture is held to its share of the rate (one frame interval of it), whenever it
    // comes. Without that the rate is an average over a long window, and with a buffer of a
    // second at the peak a frame after a calm stretch spent several shares at once: on a link
    // that carries about the rate, such a frame takes several intervals to send, capture waits
    // for room meanwhile, the next pictures differ more and cost more again, and the stream
    // swung between a few large late frames and many small ones. The peak stays within the
    // data-rate limit.
    context->rc_max_rate = std::min(settings.bitrateBps, settings.maxBytesPerSecond * 8);
    context->rc_buffer_size
        = static_cast<int>(std::clamp<std::int64_t>(context->rc_max_rate / settings.fps, 1, INT32_MAX));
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
    bool failureLogged = false; // one line per session, not one per picture
};

namespace {

// One back end's try: an open context, or the libav error and what it means.
struct Attempt {
    av::CodecContextPtr context;
    int code = 0;
    std::string reason;
};

Attempt failed(int code, std::string_view step, const std::string& detail = {})
{
    std::string reason(step);
    reason.append(": ").append(detail.empty() ? av::failureText(code) : detail);
    return {nullptr, code, std::move(reason)};
}

// A context for the named encoder with the fields every back end shares, not yet opened.
Attempt newEncoderContext(const char* name, const H264EncoderSettings& settings)
{
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (codec == nullptr) {
        return failed(AVERROR_ENCODER_NOT_FOUND, "this libavcodec has no such encoder");
    }
    av::CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) {
        return failed(AVERROR(ENOMEM), "allocating the encoder context");
    }
    setCommonFields(context.get(), settings);
    return {std::move(context), 0, {}};
}

Attempt opened(Attempt attempt)
{
    av::takeLastLoggedError(); // what an earlier call left is not this open's reason
    const int result = avcodec_open2(attempt.context.get(), attempt.context->codec, nullptr);
    if (result < 0) {
        return failed(result, "opening the encoder");
    }
    return attempt;
}

// Whether a shared library of a driver can be loaded, so that a machine without the driver
// is told apart from a driver that refuses: libav reports both alike.
std::optional<std::string> missingLibrary(const char* name)
{
    void* handle = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        return std::string(why != nullptr ? why : name);
    }
    dlclose(handle);
    return std::nullopt;
}

bool hasRenderNode()
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
        if (entry.path().filename().string().starts_with("renderD")) {
            return true;
        }
    }
    return false;
}

} // namespace

int x264ThreadCount(int usableCores)
{
    // Measured at 1080p30 (bench_video --encoder-threads, median ms per frame): on 2 cores two
    // slice threads are fastest (8.8; 9.0-9.9 for more, 11.6 for one); on a quiet 8-core
    // machine 3-6 encode about a millisecond faster than two (3.7-4.3 against 4.7) and eight
    // are slow again (6.3), while every extra thread costs wake-ups on a busy machine, where
    // two kept the full frame rate.
    return std::clamp(usableCores, 1, 2);
}

int usableCoreCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return static_cast<int>(std::max(std::thread::hardware_concurrency(), 1U));
    }
    return std::max(CPU_COUNT(&set), 1);
}

namespace {

Attempt openX264(const H264EncoderSettings& settings)
{
    if (settings.width > x264LargestDimension || settings.height > x264LargestDimension) {
        return failed(AVERROR(EINVAL), "opening the encoder",
            "libx264 takes at most " + std::to_string(x264LargestDimension) + " pixels a side");
    }
    Attempt attempt = newEncoderContext("libx264", settings);
    if (!attempt.context) {
        return attempt;
    }
    AVCodecContext* context = attempt.context.get();
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    // zerolatency makes them slice threads (no added delay).
    context->thread_count = settings.threads > 0 ? settings.threads : x264ThreadCount(usableCoreCount());
    av_opt_set(context->priv_data, "preset", x264Preset, 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    av_opt_set(context->priv_data, "profile", "high", 0);
    av_opt_set_int(context->priv_data, "forced-idr", 1, 0);
    av_opt_set_int(context->priv_data, "a53cc", 0, 0);
    av_opt_set(context->priv_data, "x264-params", x264Parameters, 0);
    return opened(std::move(attempt));
}

Attempt openNvenc(const H264EncoderSettings& settings)
{
    Attempt attempt = newEncoderContext("h264_nvenc", settings);
    if (!attempt.context) {
        return attempt;
    }
    for (const char* library : {"libcuda.so.1", "libnvidia-encode.so.1"}) {
        if (const auto missing = missingLibrary(library)) {
            return failed(AVERROR(ENODEV), "no NVIDIA driver", *missing);
        }
    }
    AVCodecContext* context = attempt.context.get();
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    av_opt_set(context->priv_data, "preset", "p1", 0);
    av_opt_set(context->priv_data, "tune", "ull", 0);
    av_opt_set_int(context->priv_data, "zerolatency", 1, 0);
    av_opt_set_int(context->priv_data, "forced-idr", 1, 0);
    av_opt_set(context->priv_data, "profile", "high", 0);
    return opened(std::move(attempt));
}

Attempt openVaapi(const H264EncoderSettings& settings, av::BufferRefPtr& framesOut)
{
    if (avcodec_find_encoder_by_name("h264_vaapi") == nullptr) {
        return failed(AVERROR_ENCODER_NOT_FOUND, "this libavcodec has no such encoder");
    }
    if (!hasRenderNode()) {
        return failed(AVERROR(ENODEV), "no GPU", "no DRM render node in /dev/dri");
    }
    av::takeLastLoggedError();
    AVBufferRef* rawDevice = nullptr;
    if (const int result = av_hwdevice_ctx_create(&rawDevice, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
        result < 0) {
        return failed(result, "creating the VA-API device");
    }
    const av::BufferRefPtr device(rawDevice);
    av::BufferRefPtr frames(av_hwframe_ctx_alloc(device.get()));
    if (!frames) {
        return failed(AVERROR(ENOMEM), "allocating the VA-API surfaces");
    }
    auto* framesContext = reinterpret_cast<AVHWFramesContext*>(frames->data);
    framesContext->format = AV_PIX_FMT_VAAPI;
    framesContext->sw_format = AV_PIX_FMT_NV12;
    framesContext->width = settings.width;
    framesContext->height = settings.height;
    framesContext->initial_pool_size = 4;
    if (const int result = av_hwframe_ctx_init(frames.get()); result < 0) {
        return failed(result, "setting up the VA-API surfaces");
    }
    Attempt attempt = newEncoderContext("h264_vaapi", settings);
    if (!attempt.context) {
        return attempt;
    }
    AVCodecContext* context = attempt.context.get();
    context->pix_fmt = AV_PIX_FMT_VAAPI;
    context->hw_frames_ctx = av_buffer_ref(frames.get());
    av_opt_set(context->priv_data, "rc_mode", "VBR", 0);
    attempt = opened(std::move(attempt));
    if (attempt.context) {
        framesOut = std::move(frames);
    }
    return attempt;
}

} // namespace

HardwareOpenVerdict hardwareOpenVerdict(int code)
{
    // ENOENT and ENXIO are how a missing device node or an unbound driver shows when opened.
    const bool absent = code == AVERROR_ENCODER_NOT_FOUND || code == AVERROR(ENODEV) || code == AVERROR(ENOENT)
        || code == AVERROR(ENXIO);
    return absent ? HardwareOpenVerdict::absent : HardwareOpenVerdict::retryLater;
}

H264EncoderOpening LibavH264Encoder::open(const H264EncoderSettings& settings)
{
    av::configureLogging();
    auto state = std::make_unique<State>();
    if (!state->input || !state->staging || !state->hardwareFrame || !state->packet) {
        return {nullptr, "out of memory"};
    }
    if (settings.width < 16 || settings.height < 16 || settings.fps <= 0) {
        return {nullptr,
            "invalid settings: " + std::to_string(settings.width) + "x" + std::to_string(settings.height) + " at "
                + std::to_string(settings.fps) + " fps"};
    }
    if (!nvenc.absent.load()) {
        Attempt attempt = openNvenc(settings);
        if (attempt.context) {
            noteOpened(nvenc);
            state->context = std::move(attempt.context);
            state->name = nvenc.name;
        } else {
            noteFailure(nvenc, attempt.code, attempt.reason);
        }
    }
    if (!state->context && !vaapi.absent.load()) {
        Attempt attempt = openVaapi(settings, state->hardwareFrames);
        if (attempt.context) {
            noteOpened(vaapi);
            state->context = std::move(attempt.context);
            state->name = vaapi.name;
        } else {
            noteFailure(vaapi, attempt.code, attempt.reason);
        }
    }
    if (!state->context) {
        Attempt attempt = openX264(settings);
        if (!attempt.context) {
            return {nullptr, "libx264: " + attempt.reason};
        }
        state->context = std::move(attempt.context);
        state->name = "libx264";
    }
    return {std::unique_ptr<LibavH264Encoder>(new LibavH264Encoder(std::move(state))), {}};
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
        // A picture from before a size change: the caller's to drop, not a fault of the encoder.
        libavH264EncoderLog.debug(state.name, " refused a ", source->width, "x", source->height, " picture for a ",
            context->width, "x", context->height, " session");
        return std::nullopt;
    }
    const auto fail = [&state](std::string_view step, int code) -> std::optional<Packet> {
        const std::string reason = av::failureText(code);
        if (!std::exchange(state.failureLogged, true)) {
            libavH264EncoderLog.warning(state.name,
                " failed to encode a picture (later failures of this session are not logged), ", step, ": ", reason);
        } else {
            libavH264EncoderLog.debug(state.name, " failed to encode a picture, ", step, ": ", reason);
        }
        return std::nullopt;
    };
    av::takeLastLoggedError(); // what an earlier call left is not this picture's reason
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
            if (const int result = av_frame_get_buffer(staging, 64); result < 0) {
                return fail("allocating the NV12 copy", result);
            }
        }
        libyuv::I420ToNV12(source->data[0], source->linesize[0], source->data[1], source->linesize[1], source->data[2],
            source->linesize[2], staging->data[0], staging->linesize[0], staging->data[1], staging->linesize[1],
            source->width, source->height);
        av_frame_unref(state.hardwareFrame.get());
        if (const int result = av_hwframe_get_buffer(state.hardwareFrames.get(), state.hardwareFrame.get(), 0);
            result < 0) {
            return fail("getting a VA-API surface", result);
        }
        if (const int result = av_hwframe_transfer_data(state.hardwareFrame.get(), staging, 0); result < 0) {
            return fail("uploading the picture", result);
        }
        if (const int result = av_frame_ref(frame, state.hardwareFrame.get()); result < 0) {
            return fail("referencing the surface", result);
        }
    } else if (const int result = av_frame_ref(frame, source); result < 0) {
        return fail("referencing the picture", result);
    }
    frame->pts = ptsMs;
    frame->pict_type = forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    const int sent = avcodec_send_frame(context, frame);
    av_frame_unref(frame);
    if (sent < 0) {
        return fail("sending the picture", sent);
    }
    // Without reordering or look-ahead every picture comes straight back as one packet.
    std::optional<Packet> result;
    AVPacket* packet = state.packet.get();
    int received = 0;
    while ((received = avcodec_receive_packet(context, packet)) >= 0) {
        if (!result) {
            result.emplace();
        }
        result->annexB.insert(result->annexB.end(), packet->data, packet->data + packet->size);
        result->keyframe = result->keyframe || (packet->flags & AV_PKT_FLAG_KEY) != 0;
        av_packet_unref(packet);
    }
    if (received != AVERROR(EAGAIN) && received != AVERROR_EOF) {
        return fail("receiving the packet", received);
    }
    return result;
}

} // namespace zr
