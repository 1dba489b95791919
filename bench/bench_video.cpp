// The video pipeline on a private Xvfb at 1920x1080 with moving content: the cost of each
// stage per frame (capture, conversion, encoding, decoding, conversion back), and the frame
// rate our capture and encode loop sustains against ffmpeg's x11grab + libx264 on the same
// display in the same run. Besides, the BGRX to I420 converters side by side: our BT.709
// kernels per kernel and in 1, 2 and 4 bands, libswscale, and both on a picture scaled on
// the way; and the I420 to BGRA converters of the decoding side.
//
// Prints "name: value unit" lines and the target ratios:
//   capture_encode_fps_vs_ffmpeg_ratio     (target >= 1.2)
//   capture_convert_share_of_encode_ratio  (target <= 0.25)
// and, for the encoder's slice-thread count, the encoding time per frame at 1080p30 paced
// as the stream paces it, for each count and the one the encoder picks on the cores this
// process may use (run it under `taskset -c 0-1` and `taskset -c 0-7` to compare):
//   encode_1080p30_threads_<n>_median_ms, encode_1080p30_threads_<n>_p95_ms
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Capture/HardwareH264Encoder.h"
#include "Capture/ScreenCaptureEngine.h"
#include "Platform/Bt709Convert.h"
#include "Platform/LibavH264Decoder.h"
#include "Platform/LibavH264Encoder.h"
#include "Platform/PixelConversion.h"
#include "Platform/X11ScreenCapture.h"
#include "support/CapturePipeline.h"
#include "support/MovingContent.h"
#include "support/XvfbServer.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int stageFrames = 240;
constexpr auto loopDuration = std::chrono::seconds(8);

void print(const std::string& name, double value, const char* unit)
{
    std::printf("%s: %.6g %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

void printRatio(const std::string& name, double value)
{
    std::printf("%s_ratio: %.3f\n", name.c_str(), value);
    std::fflush(stdout);
}

struct Samples {
    std::vector<double> ms;
    void add(Clock::duration duration) { ms.push_back(std::chrono::duration<double, std::milli>(duration).count()); }
    double percentile(double p) const
    {
        if (ms.empty()) {
            return 0;
        }
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
        return sorted[std::min(index, sorted.size() - 1)];
    }
    double median() const { return percentile(0.5); }
    void report(const std::string& name) const
    {
        print(name + "_median", median(), "ms");
        print(name + "_p99", percentile(0.99), "ms");
    }
};

template <class F> Clock::duration timed(F&& work)
{
    const auto start = Clock::now();
    work();
    return Clock::now() - start;
}

// Per-stage costs on real pictures of the moving screen.
void measureStages(const std::string& display, double& captureConvertShare)
{
    auto source = zr::X11ScreenCapture::connect(display);
    if (!source || !source->display()) {
        std::fprintf(stderr, "bench_video: cannot capture %s\n", display.c_str());
        return;
    }
    zr::BgrxToYuvConverter toYuv;
    zr::YuvToBgraConverter toBgra(zr::ConversionBackend::libyuv);
    zr::YuvToBgraConverter toBgraSwscale(zr::ConversionBackend::swscale);
    auto decoder = zr::LibavH264Decoder::open();
    std::vector<zr::Bytes> encoded;
    auto encoder = zr::HardwareH264Encoder::create(
        [&](zr::EncodedVideoFrame frame) { encoded.push_back(std::move(frame.payload)); });
    encoder->configure(
        width, height, zr::targetBitrateBps(zr::QualityPreset::auto_), zr::targetFPS(zr::QualityPreset::auto_));
    const auto picture = zr::YuvPicture::allocateI420(width, height);
    zr::VideoImage back;

    Samples capture, convert, encode, decode, convertBack, convertBackSwscale;
    for (int i = 0; i < stageFrames + 10; ++i) {
        zr::BgrxView grabbed;
        const auto captureTime = timed([&] { source->grab(grabbed); });
        const auto convertTime = timed([&] { toYuv.convert(grabbed, *picture); });
        encoded.clear();
        const auto encodeTime = timed([&] { encoder->encode(*picture, i * 33); });
        std::vector<std::shared_ptr<zr::YuvPicture>> decoded;
        const auto decodeTime = timed([&] {
            if (!encoded.empty()) {
                decoded = decoder->decode(encoded.front());
            }
        });
        const auto backTime = timed([&] {
            if (!decoded.empty()) {
                toBgra.convert(*decoded.front(), back);
            }
        });
        // The other library on the same picture, for the choice of the decoding side.
        const auto backSwscaleTime = timed([&] {
            if (!decoded.empty()) {
                toBgraSwscale.convert(*decoded.front(), back);
            }
        });
        if (i < 10) {
            continue; // warm-up: first allocations, the first keyframe
        }
        convertBackSwscale.add(backSwscaleTime);
        capture.add(captureTime);
        convert.add(convertTime);
        encode.add(encodeTime);
        decode.add(decodeTime);
        convertBack.add(backTime);
        std::this_thread::sleep_for(std::chrono::milliseconds(4)); // let the screen move
    }
    capture.report("video_capture");
    convert.report("video_convert_bgrx_to_i420");
    encode.report("video_encode_h264");
    decode.report("video_decode_h264");
    convertBack.report("video_convert_i420_to_bgra");
    convertBackSwscale.report("video_convert_i420_to_bgra_swscale_threaded");
    if (convertBackSwscale.median() > 0) {
        printRatio("convert_i420_to_bgra_ours_vs_swscale_time", convertBack.median() / convertBackSwscale.median());
    }
    print("video_encoder_" + encoder->encoderName(), 1, "in_use");
    if (encode.median() > 0) {
        captureConvertShare = (capture.median() + convert.median()) / encode.median();
    }
}

std::string kernelName(zr::Bt709Kernel kernel)
{
    switch (kernel) {
    case zr::Bt709Kernel::scalar:
        return "scalar";
    case zr::Bt709Kernel::sse2:
        return "sse2";
    case zr::Bt709Kernel::avx2:
        return "avx2";
    }
    return "unknown";
}

// The converters against each other on one captured picture: our BT.709 kernels (each
// kernel on one thread, then the chosen kernel in 1, 2 and 4 bands) against libswscale, at
// the same size and scaled to the lowest preset's width on the way.
void measureConversions(const std::string& display)
{
    auto source = zr::X11ScreenCapture::connect(display);
    zr::BgrxView grabbed;
    if (!source || !source->display() || source->grab(grabbed) != zr::CaptureStatus::ok) {
        return;
    }
    const auto picture = zr::YuvPicture::allocateI420(width, height);
    AVFrame* frame = picture->mutableFrame();
    const auto repeat = [](auto&& work) {
        Samples samples;
        for (int i = 0; i < 100; ++i) {
            samples.add(timed(work));
        }
        return samples.median();
    };
    const int everyCore = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1U, 8U));

    zr::BgrxToYuvConverter swscaleThreaded(everyCore, zr::ConversionBackend::swscale);
    zr::BgrxToYuvConverter swscaleSingle(1, zr::ConversionBackend::swscale);
    const double swsThreaded = repeat([&] { swscaleThreaded.convert(grabbed, *picture); });
    const double swsSingle = repeat([&] { swscaleSingle.convert(grabbed, *picture); });
    print("convert_bgrx_to_i420_swscale_threaded_median", swsThreaded, "ms");
    print("convert_bgrx_to_i420_swscale_single_median", swsSingle, "ms");

    const zr::I420Planes planes{
        frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1], frame->data[2], frame->linesize[2]};
    for (const auto kernel : {zr::Bt709Kernel::scalar, zr::Bt709Kernel::sse2, zr::Bt709Kernel::avx2}) {
        if (zr::isAvailable(kernel)) {
            const double ms = repeat([&] { zr::convertBgrxToI420Bt709(kernel, grabbed, planes, 0, height); });
            print("convert_bgrx_to_i420_bt709_" + kernelName(kernel) + "_single_median", ms, "ms");
        }
    }
    print("convert_bgrx_to_i420_bt709_kernel_" + kernelName(zr::fastestBt709Kernel()), 1, "in_use");
    for (const int bands : {1, 2, 4}) {
        zr::BgrxToYuvConverter ours(bands);
        const double ms = repeat([&] { ours.convert(grabbed, *picture); });
        print("convert_bgrx_to_i420_bt709_" + std::to_string(bands) + "_bands_median", ms, "ms");
    }
    zr::BgrxToYuvConverter ours;
    const double oursDefault = repeat([&] { ours.convert(grabbed, *picture); });
    print("convert_bgrx_to_i420_bt709_default_median", oursDefault, "ms");
    print("convert_bgrx_to_i420_bt709_default_bands", zr::BgrxToYuvConverter::defaultThreadCount(), "bands");
    if (swsThreaded > 0) {
        printRatio("convert_bgrx_to_i420_ours_vs_swscale_threaded_time", oursDefault / swsThreaded);
    }
    // libyuv has only the BT.601 matrix in this direction; timed for comparison only.
    const double yuvBt601 = repeat([&] {
        libyuv::ARGBToI420(grabbed.data, static_cast<int>(grabbed.stride), frame->data[0], frame->linesize[0],
            frame->data[1], frame->linesize[1], frame->data[2], frame->linesize[2], width, height);
    });
    print("convert_bgrx_to_i420_libyuv_bt601_median", yuvBt601, "ms");

    // Scaled on the way, as a larger display is to a preset's width.
    const int scaledWidth = static_cast<int>(zr::maxWidth(zr::QualityPreset::lowBandwidth));
    const int scaledHeight = scaledWidth * height / width;
    const auto scaled = zr::YuvPicture::allocateI420(scaledWidth, scaledHeight);
    const std::string scaledName = "scale_" + std::to_string(scaledWidth) + "x" + std::to_string(scaledHeight);
    zr::BgrxToYuvConverter scaleSwscale(everyCore, zr::ConversionBackend::swscale);
    const double scaledSwscale = repeat([&] { scaleSwscale.convert(grabbed, *scaled); });
    print(scaledName + "_swscale_threaded_median", scaledSwscale, "ms");
    for (const int bands : {1, 2, 4}) {
        zr::BgrxToYuvConverter viaLibyuv(bands, zr::ConversionBackend::libyuv);
        const double ms = repeat([&] { viaLibyuv.convert(grabbed, *scaled); });
        print(scaledName + "_libyuv_then_bt709_" + std::to_string(bands) + "_bands_median", ms, "ms");
    }
    zr::BgrxToYuvConverter scaleDefault;
    const double scaledOurs = repeat([&] { scaleDefault.convert(grabbed, *scaled); });
    print(scaledName + "_libyuv_then_bt709_default_median", scaledOurs, "ms");
    if (scaledSwscale > 0) {
        printRatio(scaledName + "_libyuv_then_bt709_vs_swscale_threaded_time", scaledOurs / scaledSwscale);
    }

    // The decoding side: I420 back to BGRA at 1920x1080, with our BT.709 kernels (each on one
    // thread, the chosen one in 1, 2 and 4 bands, and the converter's default) against
    // threaded libswscale; libyuv's BT.709
    // conversion only for comparison (its blue is about 12 levels too dark).
    ours.convert(grabbed, *picture);
    zr::VideoImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    const zr::ConstI420Planes decoded{
        frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1], frame->data[2], frame->linesize[2]};
    for (const auto kernel : {zr::Bt709Kernel::scalar, zr::Bt709Kernel::sse2, zr::Bt709Kernel::avx2}) {
        if (zr::isAvailable(kernel)) {
            const double ms = repeat([&] {
                zr::convertI420ToBgraBt709(
                    kernel, decoded, width, height, image.pixels.data(), image.stride(), 0, height);
            });
            print("convert_i420_to_bgra_bt709_" + kernelName(kernel) + "_single_median", ms, "ms");
        }
    }
    for (const int bands : {1, 2, 4}) {
        zr::YuvToBgraConverter banded(zr::ConversionBackend::libyuv, bands);
        const double ms = repeat([&] { banded.convert(*picture, image); });
        print("convert_i420_to_bgra_bt709_" + std::to_string(bands) + "_bands_median", ms, "ms");
    }
    zr::YuvToBgraConverter viaOurs(zr::ConversionBackend::libyuv);
    zr::YuvToBgraConverter viaSwscale(zr::ConversionBackend::swscale);
    const double backOurs = repeat([&] { viaOurs.convert(*picture, image); });
    const double backSwscale = repeat([&] { viaSwscale.convert(*picture, image); });
    const double backLibyuv = repeat([&] {
        libyuv::I420ToARGBMatrix(frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1], frame->data[2],
            frame->linesize[2], image.pixels.data(), static_cast<int>(image.stride()), &libyuv::kYuvH709Constants,
            width, height);
    });
    print("convert_i420_to_bgra_bt709_default_median", backOurs, "ms");
    print("convert_i420_to_bgra_swscale_threaded_median", backSwscale, "ms");
    print("convert_i420_to_bgra_libyuv_h709_median", backLibyuv, "ms");
    if (backSwscale > 0) {
        printRatio("convert_i420_to_bgra_ours_vs_swscale_threaded_time", backOurs / backSwscale);
    }
}

// ffmpeg's own frame rate from its progress report (the last "fps=" it prints). It is asked
// for more frames per second than it can grab, so it runs flat out as our loop does.
double measureFfmpegFps(const std::string& display)
{
    const std::string command = "ffmpeg -hide_banner -nostats -loglevel error -progress pipe:1 -f x11grab -video_size "
        + std::to_string(width) + "x" + std::to_string(height) + " -framerate 1000 -i " + display + " -t "
        + std::to_string(loopDuration.count() + 1)
        + " -c:v libx264 -preset ultrafast -tune zerolatency -f null - 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r"); // NOLINT: a fixed command line of ours
    if (pipe == nullptr) {
        return 0;
    }
    double fps = 0;
    std::array<char, 256> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), pipe) != nullptr) {
        if (std::strncmp(line.data(), "fps=", 4) == 0) {
            fps = std::strtod(line.data() + 4, nullptr);
        }
    }
    pclose(pipe);
    return fps;
}

// Encoding time per frame for each slice-thread count, on pictures of the moving screen fed
// at 30 frames a second as the stream feeds them: idle threads are woken for every frame.
void measureEncoderThreads(const std::string& display)
{
    auto source = zr::X11ScreenCapture::connect(display);
    if (!source || !source->display()) {
        std::fprintf(stderr, "bench_video: cannot capture %s\n", display.c_str());
        return;
    }
    zr::BgrxToYuvConverter toYuv;
    std::vector<std::shared_ptr<zr::YuvPicture>> pictures;
    for (int i = 0; i < 30; ++i) {
        zr::BgrxView grabbed;
        source->grab(grabbed);
        auto picture = zr::YuvPicture::allocateI420(width, height);
        toYuv.convert(grabbed, *picture);
        pictures.push_back(std::move(picture));
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    const int cores = zr::usableCoreCount();
    print("encode_1080p30_usable_cores", cores, "cores");
    print("encode_1080p30_chosen_threads", zr::x264ThreadCount(cores), "threads");
    for (const int threads : {1, 2, 3, 4, 6, 8}) {
        zr::H264EncoderSettings settings{.width = width,
            .height = height,
            .bitrateBps = zr::targetBitrateBps(zr::QualityPreset::auto_),
            .fps = 30,
            .maxBytesPerSecond = zr::targetBitrateBps(zr::QualityPreset::auto_) / 8 * 2,
            .threads = threads};
        auto opening = zr::LibavH264Encoder::open(settings);
        if (!opening.encoder) {
            std::fprintf(stderr, "bench_video: no encoder: %s\n", opening.error.c_str());
            return;
        }
        if (opening.encoder->encoderName() != "libx264") {
            return; // a hardware encoder has no slice threads to choose
        }
        Samples encode;
        auto next = Clock::now();
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_until(next);
            next += std::chrono::microseconds(33'333);
            const auto& picture = *pictures[static_cast<std::size_t>(i) % pictures.size()];
            const auto time = timed([&] { opening.encoder->encode(picture, i * 33, i == 0); });
            if (i >= 10) {
                encode.add(time);
            }
        }
        const std::string name = "encode_1080p30_threads_" + std::to_string(threads);
        print(name + "_median_ms", encode.median(), "ms");
        print(name + "_p95_ms", encode.percentile(0.95), "ms");
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::string whyNot;
    const auto server = zr::test::XvfbServer::start(width, height, whyNot);
    if (!server) {
        std::fprintf(stderr, "bench_video: %s\n", whyNot.c_str());
        return 1;
    }
    zr::bench::MovingContent content(server->displayName(), width, height);
    if (!content.ok()) {
        std::fprintf(stderr, "bench_video: cannot paint on %s\n", server->displayName().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    if (argc > 1 && std::string(argv[1]) == "--encoder-threads") {
        measureEncoderThreads(server->displayName());
        return 0;
    }
    double captureConvertShare = 0;
    measureStages(server->displayName(), captureConvertShare);
    measureConversions(server->displayName());

    const double ffmpegFps = measureFfmpegFps(server->displayName());
    const double ourFps = zr::bench::measureCaptureEncodeFps(server->displayName(), loopDuration);
    print("capture_encode_fps_ffmpeg", ffmpegFps, "fps");
    print("capture_encode_fps_ours", ourFps, "fps");
    if (ffmpegFps > 0) {
        printRatio("capture_encode_fps_vs_ffmpeg", ourFps / ffmpegFps);
    } else {
        std::fprintf(stderr, "bench_video: ffmpeg did not run (scripts/bench installs it)\n");
    }
    printRatio("capture_convert_share_of_encode", captureConvertShare);
    measureEncoderThreads(server->displayName());
    return 0;
}
