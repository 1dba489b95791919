// The viewer's canvas receiving a 1920x1080 stream at 60 frames a second: an H.264 stream of
// moving bars (made once, in memory, by the product's encoder) is handed to the controller's
// decoder at 60 frames a second from a thread of its own, each decoded picture is left in the
// viewer's one-picture slot as the engine's decoder leaves it (the GUI thread is woken once for
// however many came meanwhile), and the canvas draws the newest in a real window on a private
// Xvfb (Qt Quick's software renderer, as the program's tests run it). Prints:
//   viewer_decoded_fps, viewer_presented_fps
//   viewer_present_vs_decode_ratio          (target >= 0.95)
//   viewer_gui_upload_ms_per_frame          (the picture handed to the scene, GUI thread)
//   viewer_gui_sync_ms_per_frame            (the GUI thread held while the scene synchronises)
//   viewer_frame_ms_per_frame               (synchronising and drawing one window frame)
//   viewer_decode_ms_per_picture            (one 1080p access unit decoded into a new BGRA picture)
// --seconds N (5) sets the length of the run; --rhi draws with Qt Quick's default (OpenGL)
// renderer instead, whose render thread takes the drawing off the GUI thread.

#include <QtQml/qqmlextensionplugin.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Capture/H264StreamDecoder.h"
#include "Capture/HardwareH264Encoder.h"
#include "Capture/HardwareVideoDecoder.h"
#include "Capture/LatestPicture.h"
#include "QtMainQueue.h"
#include "RemoteCanvas.h"
#include "Support/Allocator.h"
#include "support/VideoSupport.h"
#include "support/XvfbServer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int width = 1920;
constexpr int height = 1080;
constexpr int fps = 60;
constexpr int streamFrames = 120;

// Moving bars on a drifting background, as the host's screen would change.
zr::VideoImage movingPicture(int frame)
{
    zr::VideoImage picture;
    picture.width = width;
    picture.height = height;
    picture.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    const auto shade = static_cast<std::uint8_t>(frame * 2 % 256);
    for (std::size_t at = 0; at < picture.pixels.size(); at += 4) {
        picture.pixels[at] = 90;
        picture.pixels[at + 1] = static_cast<std::uint8_t>(255 - shade);
        picture.pixels[at + 2] = shade;
        picture.pixels[at + 3] = 255;
    }
    for (int bar = 0; bar < 24; ++bar) {
        const int x0 = (frame * (3 + bar % 5) * 4 + bar * 97) % (width - 160);
        const int y0 = (bar * 45) % (height - 40);
        for (int y = y0; y < y0 + 40; ++y) {
            for (int x = x0; x < x0 + 160; ++x) {
                std::uint8_t* pixel = picture.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
                pixel[0] = static_cast<std::uint8_t>(200 - bar * 5);
                pixel[1] = static_cast<std::uint8_t>(frame * 7);
                pixel[2] = static_cast<std::uint8_t>(bar * 10);
            }
        }
    }
    return picture;
}

std::vector<zr::EncodedVideoFrame> encodeStream()
{
    std::mutex mutex;
    std::vector<zr::EncodedVideoFrame> frames;
    auto encoder = zr::HardwareH264Encoder::create([&](zr::EncodedVideoFrame frame) {
        std::lock_guard lock(mutex);
        frames.push_back(std::move(frame));
    });
    encoder->configure(width, height, 12'000'000, fps);
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!encoder->hasSession() && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // the session is built elsewhere
    }
    for (int frame = 0; frame < streamFrames; ++frame) {
        const auto i420 = zr::test::toI420(movingPicture(frame));
        encoder->encode(*i420, static_cast<std::int64_t>(frame) * 1000 / fps);
    }
    encoder->invalidate();
    std::lock_guard lock(mutex);
    return frames;
}

// One 1080p picture decoded and converted into a new picture, as the decoder does per frame.
double convertMilliseconds(const std::vector<zr::EncodedVideoFrame>& stream)
{
    zr::H264StreamDecoder decoder;
    double total = 0;
    int counted = 0;
    for (const auto& frame : stream) {
        const auto start = Clock::now();
        const auto images = decoder.decode(frame.payload);
        const auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!images.empty()) {
            total += elapsed;
            ++counted;
        }
    }
    return counted > 0 ? total / counted : 0;
}

} // namespace

Q_IMPORT_QML_PLUGIN(Zorvane_ViewerPlugin)

int main(int argc, char** argv)
{
    int seconds = 5;
    bool rhi = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--rhi") == 0) {
            rhi = true;
        }
    }
    zr::configureAllocatorForLargeBuffers();
    std::string whyNot;
    auto xvfb = zr::test::XvfbServer::start(1280, 800, whyNot);
    if (!xvfb) {
        std::fprintf(stderr, "bench_viewer: no X server: %s\n", whyNot.c_str());
        return 1;
    }
    ::setenv("DISPLAY", xvfb->displayName().c_str(), 1); // NOLINT(concurrency-mt-unsafe): before any thread
    ::setenv("QT_QPA_PLATFORM", "xcb", 1); // NOLINT(concurrency-mt-unsafe)
    if (!rhi) {
        ::setenv("QT_QUICK_BACKEND", "software", 1); // NOLINT(concurrency-mt-unsafe)
    }

    const auto stream = encodeStream();
    if (stream.size() < streamFrames / 2 || !stream.front().isKeyframe) {
        std::fprintf(stderr, "bench_viewer: the encoder made %zu frames\n", stream.size());
        return 1;
    }
    const double convertMs = convertMilliseconds(stream);

    QGuiApplication application(argc, argv);
    QQuickWindow window;
    window.resize(1280, 800);
    auto* canvas = new zr::viewer::RemoteCanvas(window.contentItem()); // NOLINT: owned by the window's item
    canvas->setSize(QSizeF(1280, 800));
    window.show();

    const auto pictures = std::make_shared<zr::LatestPicture>();
    canvas->showPictures(pictures, std::make_shared<zr::QtMainQueue>());
    std::atomic<int> decoded{0};
    auto decoder = zr::HardwareVideoDecoder::create([&](std::shared_ptr<const zr::VideoImage> picture) {
        ++decoded;
        pictures->set(std::move(picture)); // what the engine's decoder does
    });

    // Window frames: synchronising (the GUI thread waits for it, the pictures become textures
    // then) and drawing; the software renderer draws on the GUI thread as well, the default
    // one on its render thread.
    std::atomic<std::int64_t> syncNanoseconds{0};
    std::atomic<std::int64_t> frameNanoseconds{0};
    std::atomic<int> windowFrames{0};
    Clock::time_point frameStart;
    const auto since = [](Clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    };
    QObject::connect(
        &window, &QQuickWindow::beforeSynchronizing, &window, [&] { frameStart = Clock::now(); }, Qt::DirectConnection);
    QObject::connect(
        &window, &QQuickWindow::afterSynchronizing, &window, [&] { syncNanoseconds += since(frameStart); },
        Qt::DirectConnection);
    QObject::connect(
        &window, &QQuickWindow::afterRendering, &window,
        [&] {
            frameNanoseconds += since(frameStart);
            ++windowFrames;
        },
        Qt::DirectConnection);

    std::atomic<bool> stop{false};
    int presentedAtStart = 0;
    int decodedAtStart = 0;
    std::thread feeder([&] {
        const auto start = Clock::now();
        for (int sent = 0; !stop; ++sent) {
            std::this_thread::sleep_until(
                start + std::chrono::microseconds(1'000'000LL * sent / fps)); // the stream's pace
            const auto& frame = stream[static_cast<std::size_t>(sent) % stream.size()];
            zr::VideoFrameHeader header;
            header.isKeyframe = frame.isKeyframe;
            header.width = width;
            header.height = height;
            header.sequence = static_cast<std::uint32_t>(sent);
            decoder->decode(header, frame.payload);
        }
    });

    // One second to settle, then the measured run.
    Clock::time_point measuredFrom;
    QTimer::singleShot(1000, [&] {
        presentedAtStart = static_cast<int>(canvas->presentedFrames());
        decodedAtStart = decoded.load();
        frameNanoseconds = 0;
        syncNanoseconds = 0;
        windowFrames = 0;
        measuredFrom = Clock::now();
    });
    double uploadAtStart = 0;
    QTimer::singleShot(1000, [&] { uploadAtStart = canvas->uploadMilliseconds(); });
    QTimer::singleShot(1000 + seconds * 1000, [&] { QGuiApplication::quit(); });
    QGuiApplication::exec();
    const double elapsed = std::chrono::duration<double>(Clock::now() - measuredFrom).count();
    stop = true;
    feeder.join();
    // Nothing decoded after this reaches the canvas, which goes with the window.
    decoder->invalidate();
    std::promise<void> drained;
    decoder->afterQueuedFrames([&] { drained.set_value(); });
    drained.get_future().wait();
    decoder.reset();

    const int presented = static_cast<int>(canvas->presentedFrames()) - presentedAtStart;
    const int decodedCount = decoded.load() - decodedAtStart;
    const double upload = canvas->uploadMilliseconds() - uploadAtStart;
    std::printf("viewer_decoded_fps: %.2f fps\n", decodedCount / elapsed);
    std::printf("viewer_presented_fps: %.2f fps\n", presented / elapsed);
    std::printf("viewer_present_vs_decode_ratio: %.3f\n", decodedCount > 0 ? double(presented) / decodedCount : 0.0);
    std::printf("viewer_gui_upload_ms_per_frame: %.3f ms\n", presented > 0 ? upload / presented : 0.0);
    std::printf("viewer_gui_sync_ms_per_frame: %.3f ms\n",
        windowFrames > 0 ? static_cast<double>(syncNanoseconds.load()) / 1e6 / windowFrames : 0.0);
    std::printf("viewer_frame_ms_per_frame: %.3f ms\n",
        windowFrames > 0 ? static_cast<double>(frameNanoseconds.load()) / 1e6 / windowFrames : 0.0);
    std::fprintf(stderr, "bench_viewer: drawn by the %s\n",
        rhi ? "default renderer (render thread)" : "software renderer (GUI thread)");
    std::printf("viewer_decode_ms_per_picture: %.3f ms\n", convertMs);
    return 0;
}
