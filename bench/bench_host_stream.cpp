// The host engine's whole streaming path at 1920x1080 on a private Xvfb with moving content:
// capture, encoding, framing, sealing and sending through a real RemoteSessionEngine to a
// scripted controller on loopback, which opens every packet. Its frame rate is set against
// the bare capture-and-encode loop (the capture engine alone, ticks back to back), measured
// in the same run. Prints:
//   host_stream_fps, capture_encode_fps
//   host_stream_fps_vs_pipeline_ratio   (target >= 0.9)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "Capture/ScreenCaptureEngine.h"
#include "Platform/X11ScreenCapture.h"
#include "support/CapturePipeline.h"
#include "support/EngineHarness.h"
#include "support/MovingContent.h"
#include "support/ScriptedController.h"
#include "support/XvfbServer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int width = 1920;
constexpr int height = 1080;
constexpr auto measureDuration = std::chrono::seconds(6);

void print(const char* name, double value, const char* unit)
{
    std::printf("%s: %.6g %s\n", name, value, unit);
    std::fflush(stdout);
}

double measureHostStreamFps(const std::string& display)
{
    zr::test::EngineHarness::Options options;
    options.capture = zr::bench::flatOutCapture(display);
    zr::test::EngineHarness host(options);
    zr::test::ScriptedController controller(host.pool, host.port());
    host.trust(controller.deviceID(), "Bench Viewer", controller.identityPublicKeyBase64());
    const auto result = controller.handshake();
    if (!result || !result->accepted) {
        std::fprintf(stderr, "bench_host_stream: the host did not admit the controller\n");
        return 0;
    }
    const auto countFor = [&](Clock::duration duration) {
        int frames = 0;
        const auto end = Clock::now() + duration;
        while (Clock::now() < end) {
            auto opened = controller.readSealed(std::chrono::seconds(5));
            if (!opened) {
                break;
            }
            frames += opened->kind == zr::SessionPayloadKind::videoFrame ? 1 : 0;
        }
        return frames;
    };
    countFor(std::chrono::seconds(1)); // warm-up
    const auto start = Clock::now();
    const int frames = countFor(measureDuration);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    controller.close();
    return frames / seconds;
}

} // namespace

int main()
{
    std::string whyNot;
    const auto server = zr::test::XvfbServer::start(width, height, whyNot);
    if (!server) {
        std::fprintf(stderr, "bench_host_stream: %s\n", whyNot.c_str());
        return 1;
    }
    zr::bench::MovingContent content(server->displayName(), width, height);
    if (!content.ok()) {
        std::fprintf(stderr, "bench_host_stream: cannot paint on %s\n", server->displayName().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const double pipelineFps = zr::bench::measureCaptureEncodeFps(server->displayName(), measureDuration);
    const double hostFps = measureHostStreamFps(server->displayName());
    print("capture_encode_fps", pipelineFps, "fps");
    print("host_stream_fps", hostFps, "fps");
    if (pipelineFps > 0) {
        std::printf("host_stream_fps_vs_pipeline_ratio: %.3f\n", hostFps / pipelineFps);
    }
    return 0;
}
