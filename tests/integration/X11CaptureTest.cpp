/*
 * Runs the X11 screen capture and the engine above it against a private Xvfb whose content the
 * tests paint themselves. Two tests read grabbed pixels straight from the source. The others start
 * the engine, which hands encoded frames to a queue; the tests advance fake time or ask for a
 * change, pop a frame, decode it and compare the colours at the quadrant centres. Painting must be
 * synced before the next grab, and a running engine must be stopped before the fixture's members
 * go.
 */
#include <gtest/gtest.h>

#include <future>

#include "Capture/H264StreamDecoder.h"
#include "Capture/ScreenCaptureEngine.h"
#include "Models/CaptureError.h"
#include "Platform/X11ScreenCapture.h"
#include "support/LogCapture.h"
#include "support/Sync.h"
#include "support/VideoSupport.h"
#include "support/XvfbServer.h"
#include "support/XvfbSuite.h"

namespace zr {
namespace {

using namespace std::chrono_literals;
using test::channelDistance;
using test::describe;
using test::quadrantCentre;
using test::quadrantColours;

// Wider than the lowBandwidth preset's 1280 so that a quality change changes the size; low,
// so that every picture stays cheap.
constexpr int capturedScreenWidth = 1300;
constexpr int capturedScreenHeight = 240;
// A BT.601/BT.709 mix-up moves these colours by 20 or more.
constexpr int colourTolerance = 12;

// One private Xvfb for the whole suite, with a full-screen window painted in quadrants.
class X11CaptureTest : public test::XvfbSuite<capturedScreenWidth, capturedScreenHeight> {
protected:
    void SetUp() override
    {
        requireDisplay();
        // A skip or fatal failure inside requireDisplay() returns only from that function, so it
        // has to be looked for here before the screen is touched.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The server is shared by the suite, so what an earlier test painted has to be replaced.
        resetScreen();
    }

    // Runs after skipped tests and those without an engine too, hence the null check. The wait
    // keeps the local promise alive for the callback. It also matters for frames, which is
    // declared last and so destroyed first, while the engine's frame callback refers to it.
    void TearDown() override
    {
        if (engine) {
            std::promise<void> stopped;
            engine->stop([&] { stopped.set_value(); });
            stopped.get_future().wait();
        }
    }

    // Turns the asynchronous start into a blocking one; an empty optional means success. The
    // ASSERT leaves only this helper, so a test goes on after a failed start.
    void startEngine(QualityPreset preset)
    {
        engine = ScreenCaptureEngine::create([this](EncodedVideoFrame frame) { frames.push(std::move(frame)); },
            [](const Error&) {},
            {.sourceFactory = X11ScreenCapture::factory(server->displayName()),
                .clock = clock,
                .scheduler = scheduler});
        std::promise<std::optional<Error>> started;
        engine->start(preset, false, [&](const std::optional<Error>& error, CaptureSize) { started.set_value(error); });
        const auto error = started.get_future().get();
        ASSERT_FALSE(error.has_value()) << error->description();
    }

    // Moves the fake time on, then takes one frame from the queue. A step of 0 ms is enough for
    // the first frame after a start.
    std::optional<EncodedVideoFrame> tick(Duration by)
    {
        scheduler->advance(by);
        return frames.pop();
    }

    // Samples only the centres, away from the borders where scaling and compression mix
    // neighbouring colours. The points come from the image's own size, so the check also fits a
    // scaled picture.
    static void expectQuadrants(const VideoImage& image, const std::array<test::Rgb, 4>& colours)
    {
        for (int index = 0; index < 4; ++index) {
            const auto [x, y] = quadrantCentre(image.width, image.height, index);
            const test::Rgb got = test::pixelAt(image, x, y);
            const test::Rgb want = colours.at(static_cast<std::size_t>(index));
            EXPECT_LE(channelDistance(got, want), colourTolerance)
                << "quadrant " << index << ": " << describe(got) << " for " << describe(want);
        }
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // Built from clock, so it must stay declared after it.
    std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>(clock);
    std::shared_ptr<ScreenCaptureEngine> engine;
    test::EventQueue<EncodedVideoFrame> frames;
};

TEST_F(X11CaptureTest, GrabsTheMonitorAsBgrxWithExactColours)
{
    auto source = X11ScreenCapture::connect(server->displayName());
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(source->usesSharedMemory());
    const auto display = source->display();
    ASSERT_TRUE(display.has_value());
    EXPECT_EQ(display->width, capturedScreenWidth);
    EXPECT_EQ(display->height, capturedScreenHeight);

    BgrxView picture;
    ASSERT_EQ(source->grab(picture), CaptureStatus::ok);
    ASSERT_EQ(picture.width, capturedScreenWidth);
    ASSERT_EQ(picture.height, capturedScreenHeight);
    // The stride is in bytes and may include padding: 1300 pixels of 4 bytes need at least 5200.
    ASSERT_GE(picture.stride, capturedScreenWidth * 4);
    for (int index = 0; index < 4; ++index) {
        const auto [x, y] = quadrantCentre(capturedScreenWidth, capturedScreenHeight, index);
        // Rows are found by the stride, not by the width. With a stride of 5200, the pixel at x
        // 325, y 60 starts at byte 60 * 5200 + 325 * 4 = 313300.
        const std::uint8_t* pixel = picture.data + y * picture.stride + x * 4;
        const test::Rgb want = quadrantColours.at(static_cast<std::size_t>(index));
        EXPECT_EQ(pixel[0], want.b) << "byte 0 is blue";
        EXPECT_EQ(pixel[1], want.g) << "byte 1 is green";
        EXPECT_EQ(pixel[2], want.r) << "byte 2 is red";
    }

    // Painting shows up in the next grab.
    painter->fill(0, 0, capturedScreenWidth, capturedScreenHeight, 10, 20, 30);
    // The source has its own connection, and X keeps no order between connections, so the painting
    // must have reached the server before the grab.
    painter->sync();
    ASSERT_EQ(source->grab(picture), CaptureStatus::ok);
    EXPECT_EQ(channelDistance(test::pixelAt(picture, 5, 5), {10, 20, 30}), 0);
}

TEST_F(X11CaptureTest, DrawsTheCursorIn)
{
    auto source = X11ScreenCapture::connect(server->displayName());
    ASSERT_NE(source, nullptr);
    const auto [x, y] = quadrantCentre(capturedScreenWidth, capturedScreenHeight, 3);
    painter->warpPointer(x, y);
    painter->sync();
    BgrxView picture;
    ASSERT_EQ(source->grab(picture), CaptureStatus::ok);
    int changed = 0;
    for (int dy = -8; dy <= 8; ++dy) {
        for (int dx = -8; dx <= 8; ++dx) {
            // Looks at 17 by 17 pixels, which lie well inside a quadrant of 650 by 120, so no
            // neighbouring colour is counted. Without a cursor drawn in, the count would be 0; the
            // low threshold leaves the cursor's shape open.
            changed += channelDistance(test::pixelAt(picture, x + dx, y + dy), quadrantColours[3]) > 0 ? 1 : 0;
        }
    }
    EXPECT_GT(changed, 5) << "the cursor image is composited around the pointer";
}

TEST_F(X11CaptureTest, ColoursSurviveTheH264RoundTripInKeyframesAndPFrames)
{
    startEngine(QualityPreset::auto_);
    EXPECT_EQ(engine->captureSize(), (CaptureSize{capturedScreenWidth, capturedScreenHeight}));
    // One decoder takes both frames in order, because the predicted frame can only be decoded on
    // top of the keyframe.
    H264StreamDecoder decoder;

    const auto keyframe = tick(0ms);
    ASSERT_TRUE(keyframe.has_value());
    ASSERT_TRUE(keyframe->isKeyframe);
    auto images = decoder.decode(keyframe->payload);
    ASSERT_EQ(images.size(), 1U);
    ASSERT_EQ(images[0].width, capturedScreenWidth);
    ASSERT_EQ(images[0].height, capturedScreenHeight);
    expectQuadrants(images[0], quadrantColours);

    // A change on screen arrives in the next, predicted frame.
    const test::Rgb yellow{220, 200, 50};
    painter->fill(0, 0, capturedScreenWidth / 2, capturedScreenHeight / 2, yellow.r, yellow.g, yellow.b);
    painter->sync();
    const auto predicted = tick(34ms);
    ASSERT_TRUE(predicted.has_value());
    // A second keyframe would show the right colours too, without testing prediction.
    ASSERT_FALSE(predicted->isKeyframe);
    images = decoder.decode(predicted->payload);
    ASSERT_EQ(images.size(), 1U);
    // Only the first quadrant was repainted; the other three must keep their colours through the
    // prediction.
    expectQuadrants(images[0], {yellow, quadrantColours[1], quadrantColours[2], quadrantColours[3]});
}

TEST_F(X11CaptureTest, KeyframeRequestOnAStaticScreenStillProducesAFrame)
{
    startEngine(QualityPreset::auto_);
    ASSERT_TRUE(tick(0ms).has_value());
    // An ordinary frame comes first, so that the keyframe below can be put down to the request.
    ASSERT_FALSE(tick(34ms)->isKeyframe);
    engine->requestKeyframe(); // no tick: the screen has not changed
    const auto keyframe = frames.pop();
    ASSERT_TRUE(keyframe.has_value());
    EXPECT_TRUE(keyframe->isKeyframe);
    // A new decoder has seen no earlier frame, so decoding succeeds only if this frame is complete
    // in itself.
    H264StreamDecoder decoder;
    const auto images = decoder.decode(keyframe->payload);
    ASSERT_EQ(images.size(), 1U);
    expectQuadrants(images[0], quadrantColours);
}

TEST_F(X11CaptureTest, QualityChangeResizesAndForcesAKeyframe)
{
    startEngine(QualityPreset::auto_);
    ASSERT_TRUE(tick(0ms).has_value());
    ASSERT_FALSE(tick(34ms)->isKeyframe);

    std::promise<void> updated;
    engine->updateQuality(QualityPreset::lowBandwidth, [&] { updated.set_value(); });
    // The new size is read only after the engine reports the update as done.
    updated.get_future().wait();
    // The width shrinks from 1300 to 1280 and the height in proportion: 240 * 1280 / 1300 is about
    // 236.3, which becomes 236.
    EXPECT_EQ(engine->captureSize(), (CaptureSize{1280, 236}));
    // The fake time is not advanced, so the change itself has to produce this frame.
    const auto keyframe = frames.pop();
    ASSERT_TRUE(keyframe.has_value());
    EXPECT_TRUE(keyframe->isKeyframe);
    EXPECT_EQ(keyframe->width, 1280);
    EXPECT_EQ(keyframe->height, 236);
    H264StreamDecoder decoder;
    const auto images = decoder.decode(keyframe->payload);
    ASSERT_EQ(images.size(), 1U);
    EXPECT_EQ(images[0].width, 1280);
    expectQuadrants(images[0], quadrantColours); // scaled down, colours kept
}

TEST_F(X11CaptureTest, UnreachableDisplayMeansNoPermission)
{
    test::LogCapture logs;
    EXPECT_EQ(X11ScreenCapture::connect(":987654"), nullptr);
    EXPECT_TRUE(logs.contains({"zorvane[capture] warning:", "cannot connect to the X display :987654"}));
    // Stored in the fixture, so TearDown() stops this engine as well. That relies on stop()
    // calling back even after a failed start.
    engine = ScreenCaptureEngine::create([](EncodedVideoFrame) {}, [](const Error&) {},
        {.sourceFactory = X11ScreenCapture::factory(":987654"), .clock = clock, .scheduler = scheduler});
    std::promise<std::optional<Error>> started;
    engine->start(
        QualityPreset::auto_, false, [&](const std::optional<Error>& error, CaptureSize) { started.set_value(error); });
    const auto error = started.get_future().get();
    ASSERT_TRUE(error.has_value());
    // The cast gives null for another kind of error, so this has to hold before the code is read.
    ASSERT_NE(error->as<CaptureError>(), nullptr);
    EXPECT_EQ(error->as<CaptureError>()->code(), CaptureError::Code::permissionDenied);
    EXPECT_TRUE(logs.contains({"zorvane[capture] warning:", "capture not started"}));
}

} // namespace
} // namespace zr
