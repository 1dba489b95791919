#include "Platform/PixelConversion.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <thread>

#include "Platform/Bt709Convert.h"
#include "Platform/LibAv.h"
#include "Support/WorkerGroup.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace zr {

namespace {

// A libswscale context for one source and destination geometry, rebuilt when either changes.
class ScaleContext {
public:
    SwsContext* get(int srcWidth, int srcHeight, AVPixelFormat srcFormat, bool srcFullRange, int dstWidth,
        int dstHeight, AVPixelFormat dstFormat, bool dstFullRange, int threads)
    {
        const Key key{srcWidth, srcHeight, srcFormat, srcFullRange, dstWidth, dstHeight, dstFormat, dstFullRange};
        if (context_ && key == key_) {
            return context_.get();
        }
        context_.reset();
        av::SwsContextPtr context(sws_alloc_context());
        if (!context) {
            return nullptr;
        }
        // Bilinear is plenty for screen content scaled down; the same-size case never filters.
        const bool scaling = srcWidth != dstWidth || srcHeight != dstHeight;
        av_opt_set_int(context.get(), "srcw", srcWidth, 0);
        av_opt_set_int(context.get(), "srch", srcHeight, 0);
        av_opt_set_int(context.get(), "src_format", srcFormat, 0);
        av_opt_set_int(context.get(), "dstw", dstWidth, 0);
        av_opt_set_int(context.get(), "dsth", dstHeight, 0);
        av_opt_set_int(context.get(), "dst_format", dstFormat, 0);
        av_opt_set_int(context.get(), "sws_flags", scaling ? SWS_BILINEAR : SWS_POINT, 0);
        av_opt_set_int(context.get(), "threads", threads, 0);
        if (sws_init_context(context.get(), nullptr, nullptr) < 0) {
            return nullptr;
        }
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(
            context.get(), bt709, srcFullRange ? 1 : 0, bt709, dstFullRange ? 1 : 0, 0, 1 << 16, 1 << 16);
        context_ = std::move(context);
        key_ = key;
        return context_.get();
    }

private:
    struct Key {
        int srcWidth, srcHeight;
        AVPixelFormat srcFormat;
        bool srcFullRange;
        int dstWidth, dstHeight;
        AVPixelFormat dstFormat;
        bool dstFullRange;
        bool operator==(const Key&) const = default;
    };
    av::SwsContextPtr context_;
    Key key_{};
};

void ignoreRelease(void*, std::uint8_t*)
{
}

// A frame that borrows pixels without copying them. libswscale takes a reference to its
// input, which for a frame without buffers would mean copying the whole picture.
av::FramePtr borrowingFrame(
    const std::uint8_t* data, std::ptrdiff_t stride, int width, int height, AVPixelFormat format, bool writable = false)
{
    av::FramePtr frame(av_frame_alloc());
    if (!frame) {
        return nullptr;
    }
    auto* bytes = const_cast<std::uint8_t*>(data); // NOLINT: read-only buffer, flagged as such
    frame->buf[0] = av_buffer_create(bytes, static_cast<std::size_t>(stride) * static_cast<std::size_t>(height),
        ignoreRelease, nullptr, writable ? 0 : AV_BUFFER_FLAG_READONLY);
    if (frame->buf[0] == nullptr) {
        return nullptr;
    }
    frame->data[0] = bytes;
    frame->linesize[0] = static_cast<int>(stride);
    frame->width = width;
    frame->height = height;
    frame->format = format;
    return frame;
}

// The cores this process may run on (a container or taskset may allow fewer than there are).
int usableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return CPU_COUNT(&set);
    }
    return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
}

// For the pictures that only libswscale converts: every core, up to eight.
int swscaleThreads()
{
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1U, 8U));
}

I420Planes planesOf(AVFrame* frame)
{
    return {frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1], frame->data[2], frame->linesize[2]};
}

// Rows [first, end) of band `index` when `height` rows are cut into bands of even height
// (the last band takes an odd last row), so that no chroma row is shared between bands.
struct RowBands {
    int height;
    int rows;
    int count;

    RowBands(int pictureHeight, int bands)
        : height(pictureHeight)
        , rows(((pictureHeight + std::max(bands, 1) - 1) / std::max(bands, 1) + 1) & ~1)
        , count(rows > 0 ? (pictureHeight + rows - 1) / rows : 0)
    {
    }
    int first(int index) const { return index * rows; }
    int end(int index) const { return std::min(height, (index + 1) * rows); }
};

} // namespace

struct BgrxToYuvConverter::State {
    explicit State(int helpers) : workers(helpers) { }

    WorkerGroup workers;
    Bt709Kernel kernel = fastestBt709Kernel();
    ScaleContext scale;
    Bytes scaled; // the BGRX picture at the destination's size, when libyuv scales
};

BgrxToYuvConverter::BgrxToYuvConverter(int threads, ConversionBackend backend)
    : state_(std::make_unique<State>(std::max(1, threads) - 1))
    , threads_(std::max(1, threads))
    , backend_(backend)
{
    av::configureLogging();
}

BgrxToYuvConverter::~BgrxToYuvConverter() = default;

int BgrxToYuvConverter::defaultThreadCount()
{
    // About 0.5 ms for a 1920x1080 picture on one core with AVX2. Beyond four bands the memory
    // traffic, not the arithmetic, sets the pace; more bands than usable cores only queue up.
    return std::clamp(usableCores(), 1, 4);
}

bool BgrxToYuvConverter::convert(BgrxView source, YuvPicture& destination)
{
    const AVFrame* out = destination.frame();
    if (source.empty() || source.stride < static_cast<std::ptrdiff_t>(source.width) * 4
        || out->format != AV_PIX_FMT_YUV420P || out->width <= 0 || out->height <= 0) {
        return false;
    }
    if (backend_ == ConversionBackend::swscale) {
        return convertSwscale(source, destination);
    }
    if (source.width == out->width && source.height == out->height) {
        return convertOwn(source, destination);
    }
    return scaleAndConvertOwn(source, destination);
}

bool BgrxToYuvConverter::convertOwn(BgrxView source, YuvPicture& destination)
{
    const I420Planes planes = planesOf(destination.mutableFrame());
    const RowBands bands(source.height, threads_);
    const Bt709Kernel kernel = state_->kernel;
    state_->workers.run(bands.count,
        [&](int band) { convertBgrxToI420Bt709(kernel, source, planes, bands.first(band), bands.end(band)); });
    return true;
}

bool BgrxToYuvConverter::scaleAndConvertOwn(BgrxView source, YuvPicture& destination)
{
    AVFrame* out = destination.mutableFrame();
    if (source.stride > std::numeric_limits<int>::max()) {
        return false;
    }
    const BgrxView scaled{nullptr, out->width, out->height, static_cast<std::ptrdiff_t>(out->width) * 4};
    state_->scaled.resize(static_cast<std::size_t>(scaled.stride) * static_cast<std::size_t>(scaled.height));
    std::uint8_t* pixels = state_->scaled.data();
    const I420Planes planes = planesOf(out);
    const RowBands bands(scaled.height, threads_);
    const Bt709Kernel kernel = state_->kernel;
    std::atomic<bool> failed{false};
    // Each band scales its own rows and converts them while they are still in the cache.
    state_->workers.run(bands.count, [&](int band) {
        const int first = bands.first(band);
        const int end = bands.end(band);
        // Box: a true 2x2 average for halving, bilinear for any other ratio.
        if (libyuv::ARGBScaleClip(source.data, static_cast<int>(source.stride), source.width, source.height, pixels,
                static_cast<int>(scaled.stride), scaled.width, scaled.height, 0, first, scaled.width, end - first,
                libyuv::kFilterBox)
            != 0) {
            failed = true;
            return;
        }
        convertBgrxToI420Bt709(
            kernel, BgrxView{pixels, scaled.width, scaled.height, scaled.stride}, planes, first, end);
    });
    return !failed;
}

bool BgrxToYuvConverter::convertSwscale(BgrxView source, YuvPicture& destination)
{
    AVFrame* out = destination.mutableFrame();
    SwsContext* context = state_->scale.get(source.width, source.height, AV_PIX_FMT_BGR0, true, out->width, out->height,
        AV_PIX_FMT_YUV420P, false, threads_);
    if (context == nullptr) {
        return false;
    }
    const av::FramePtr in = borrowingFrame(source.data, source.stride, source.width, source.height, AV_PIX_FMT_BGR0);
    return in && sws_scale_frame(context, out, in.get()) >= 0;
}

struct YuvToBgraConverter::State {
    explicit State(int helpers) : workers(helpers) { }

    WorkerGroup workers;
    Bt709Kernel kernel = fastestBt709Kernel();
    ScaleContext scale;
    av::FramePtr scratch; // libswscale's BGRA output, rows padded
};

YuvToBgraConverter::YuvToBgraConverter(ConversionBackend backend, int threads)
    : state_(std::make_unique<State>(std::max(1, threads) - 1))
    , threads_(std::max(1, threads))
    , backend_(backend)
{
    av::configureLogging();
}

YuvToBgraConverter::~YuvToBgraConverter() = default;

bool YuvToBgraConverter::convert(const YuvPicture& source, VideoImage& destination)
{
    const AVFrame* in = source.frame();
    if (!acceptablePictureSize(in->width, in->height) || in->data[0] == nullptr) {
        return false;
    }
    destination.width = in->width;
    destination.height = in->height;
    destination.pixels.resize(static_cast<std::size_t>(in->width) * static_cast<std::size_t>(in->height) * 4);
    const auto format = static_cast<AVPixelFormat>(in->format);
    const bool fullRange = in->color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P;

    if (backend_ == ConversionBackend::libyuv && format == AV_PIX_FMT_YUV420P && !fullRange) {
        // Our own kernels: the BT.709 constants of Debian 12's libyuv cap the Cb-to-blue
        // coefficient, which turns saturated blue about 12 levels too dark.
        const ConstI420Planes planes{
            in->data[0], in->linesize[0], in->data[1], in->linesize[1], in->data[2], in->linesize[2]};
        const RowBands bands(in->height, threads_);
        const Bt709Kernel kernel = state_->kernel;
        std::uint8_t* pixels = destination.pixels.data();
        const std::ptrdiff_t stride = destination.stride();
        state_->workers.run(bands.count, [&](int band) {
            convertI420ToBgraBt709(
                kernel, planes, in->width, in->height, pixels, stride, bands.first(band), bands.end(band));
        });
        return true;
    }
    SwsContext* context = state_->scale.get(
        in->width, in->height, format, fullRange, in->width, in->height, AV_PIX_FMT_BGRA, true, swscaleThreads());
    if (context == nullptr) {
        return false;
    }
    // libswscale's vector code writes a few pixels past the end of a row, and so past the end
    // of a packed picture: it writes into a frame with padded rows, copied row by row.
    AVFrame* scratch = state_->scratch.get();
    if (scratch == nullptr || scratch->width != in->width || scratch->height != in->height) {
        state_->scratch.reset(av_frame_alloc());
        scratch = state_->scratch.get();
        if (scratch == nullptr) {
            return false;
        }
        scratch->format = AV_PIX_FMT_BGRA;
        scratch->width = in->width;
        scratch->height = in->height;
        if (av_frame_get_buffer(scratch, 64) < 0) {
            state_->scratch.reset();
            return false;
        }
    }
    if (sws_scale_frame(context, scratch, in) < 0) {
        return false;
    }
    const auto rowBytes = static_cast<std::size_t>(destination.stride());
    for (int row = 0; row < in->height; ++row) {
        std::memcpy(destination.pixels.data() + static_cast<std::size_t>(row) * rowBytes,
            scratch->data[0] + static_cast<std::ptrdiff_t>(row) * scratch->linesize[0], rowBytes);
    }
    return true;
}

bool copyBgrx(BgrxView source, int width, int height, VideoImage& destination)
{
    if (width <= 0 || height <= 0 || source.width <= 0 || source.height <= 0) {
        return false;
    }
    destination.width = width;
    destination.height = height;
    destination.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    const int status = source.width == width && source.height == height
        ? libyuv::ARGBCopy(source.data, static_cast<int>(source.stride), destination.pixels.data(),
            static_cast<int>(destination.stride()), width, height)
        : libyuv::ARGBScale(source.data, static_cast<int>(source.stride), source.width, source.height,
            destination.pixels.data(), static_cast<int>(destination.stride()), width, height, libyuv::kFilterBilinear);
    return status == 0;
}

} // namespace zr
