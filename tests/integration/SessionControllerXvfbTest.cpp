/*
 * Runs a whole session over loopback in one process: one engine captures and controls a private
 * Xvfb, and a second connects to it as the viewer. The fixture builds both once the display is
 * ready, and until() drives both while it waits. The test follows the picture from the X server to
 * the viewer's decoded frame, then a pointer move back to the X server, and finally looks for the
 * closing reason in the host's audit.
 */
#include <gtest/gtest.h>

#include "Platform/PlatformDefaults.h"
#include "support/EngineHarness.h"
#include "support/Sync.h"
#include "support/VideoSupport.h"
#include "support/X11EventRecorder.h"
#include "support/XvfbServer.h"
#include "support/XvfbSuite.h"

namespace zr {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;

// The pointer check divides these by 4, so multiples of 4 keep its expected position exact.
constexpr int viewedScreenWidth = 640;
constexpr int viewedScreenHeight = 360;

// A host engine capturing a private Xvfb and a controller engine viewing it, on loopback.
class SessionControllerXvfbTest : public test::XvfbSuite<viewedScreenWidth, viewedScreenHeight> {
protected:
    void SetUp() override
    {
        requireDisplay();
        // A skip or fatal failure inside requireDisplay returns from that function only, so SetUp
        // has to look for it before using the server.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        resetScreen();
        EngineHarness::Options options;
        const PlatformDefaults display = x11PlatformDefaults(server->displayName());
        options.capture = ScreenCaptureEngine::Environment{.sourceFactory = display.captureSource};
        options.inputDevice = display.inputDevice;
        host = std::make_unique<EngineHarness>(options);
        EngineHarness::Options controllerOptions;
        controllerOptions.startAgent = false;
        controller = std::make_unique<EngineHarness>(controllerOptions);
        controller->settings->deviceDisplayName.set("Viewer");
    }

    void TearDown() override
    {
        // The viewer goes before the host it is connected to. After a skipped SetUp both pointers
        // are null and the resets do nothing.
        controller.reset();
        host.reset();
    }

    // Runs pending work on both engines and paces the host before each check, so that a condition
    // depending on either side can come true.
    bool until(const std::function<bool()>& condition)
    {
        return test::eventually([&] {
            host->runMain();
            controller->runMain();
            host->pace();
            return condition();
        });
    }

    std::unique_ptr<EngineHarness> host;
    std::unique_ptr<EngineHarness> controller;
};

TEST_F(SessionControllerXvfbTest, TheControllerSeesTheScreenAndItsInputLandsOnTheDisplay)
{
    // The host has to know the controller's key before the connection arrives.
    host->trust(controller->identity->deviceID(), "Viewer", controller->identity->publicKeyBase64());
    auto& engine = *controller->engine;
    engine.connect("127.0.0.1:" + std::to_string(host->port()));
    ASSERT_TRUE(until([&] { return engine.connectionState.value() == DeviceStatus::connected; }));
    EXPECT_EQ(engine.telemetry.value().resolution,
        std::to_string(viewedScreenWidth) + "\u00d7" + std::to_string(viewedScreenHeight));

    // The decoded picture shows what was drawn.
    ASSERT_TRUE(until([&] { return engine.latestFrame.value() != nullptr; }));
    const auto image = engine.latestFrame.value();
    ASSERT_EQ(image->width, viewedScreenWidth);
    ASSERT_EQ(image->height, viewedScreenHeight);
    for (int index = 0; index < 4; ++index) {
        const auto [x, y] = test::quadrantCentre(image->width, image->height, index);
        // Lossy coding shifts colours slightly, hence the tolerance of 12. Sampling at the centres
        // keeps clear of the edges, where neighbouring colours blend.
        EXPECT_LE(test::channelDistance(
                      test::pixelAt(*image, x, y), test::quadrantColours.at(static_cast<std::size_t>(index))),
            12)
            << index;
    }

    // Input sent by the controller lands on the host's X server.
    auto recorder = test::X11EventRecorder::connect(server->displayName());
    ASSERT_TRUE(recorder);
    // Discards events recorded so far, so that only those after the move count.
    recorder->take();
    RemoteInputEvent move;
    move.kind = RemoteInputEvent::Kind::mouseMove;
    move.normalizedX = 0.25;
    move.normalizedY = 0.75;
    engine.sendInput(move);
    bool moved = false;
    ASSERT_TRUE(test::eventually([&] {
        for (const auto& event : recorder->take()) {
            // 0.25 of 640 and 0.75 of 360 give (160, 270). Once seen, the match is kept whatever
            // events follow.
            moved = moved
                || (event.type == test::X11EventRecorder::Event::Type::motion && event.x == viewedScreenWidth / 4
                    && event.y == viewedScreenHeight * 3 / 4);
        }
        return moved;
    }));

    engine.disconnect("Viewer closed");
    EXPECT_TRUE(host->audited("Session ended: Viewer closed"));
}

} // namespace
} // namespace zr
