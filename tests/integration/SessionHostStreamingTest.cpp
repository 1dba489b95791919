/*
 * Tests the host's side of a session with a scripted controller that exchanges the protocol's
 * messages directly. admit() makes the controller trusted and completes the handshake for a chosen
 * protocol version, nextVideo() picks video frames out of the sealed stream, and expectQuadrants()
 * compares a decoded picture with the pattern on the Xvfb. Version 1 is expected to get H.264 and
 * version 2 JPEG. The test reads the stream itself and in order, so each loop carries on where the
 * last one stopped.
 */
#include <gtest/gtest.h>

#include "Capture/H264StreamDecoder.h"
#include "Capture/JPEGFrameCodec.h"
#include "Platform/PlatformDefaults.h"
#include "support/EngineHarness.h"
#include "support/ScriptedController.h"
#include "support/Sync.h"
#include "support/VideoSupport.h"
#include "support/X11EventRecorder.h"
#include "support/XvfbServer.h"
#include "support/XvfbSuite.h"

namespace zr {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using test::ScriptedController;

// The H.264 test also spells this size out in its expected resolution text, so the two must change
// together.
constexpr int streamedScreenWidth = 640;
constexpr int streamedScreenHeight = 360;

// A real engine capturing a private Xvfb, streaming to a scripted controller on loopback.
class SessionHostStreamingTest : public test::XvfbSuite<streamedScreenWidth, streamedScreenHeight> {
protected:
    void SetUp() override
    {
        requireDisplay();
        // Without a display the host stays null, which TearDown's reset accepts.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        resetScreen();
        EngineHarness::Options options;
        const PlatformDefaults display = x11PlatformDefaults(server->displayName());
        options.capture = ScreenCaptureEngine::Environment{.sourceFactory = display.captureSource};
        options.inputDevice = display.inputDevice;
        host = std::make_unique<EngineHarness>(options);
    }

    void TearDown() override { host.reset(); }

    // Admits a trusted controller of this protocol version.
    std::unique_ptr<ScriptedController> admit(std::int64_t version)
    {
        auto controller = std::make_unique<ScriptedController>(host->pool, host->port());
        ScriptedController::Options options;
        options.protocolVersion = version;
        // This first hello goes out before the device is trusted. The controller then starts over
        // on a new connection, and the handshake there uses the same options.
        controller->sendHello(options);
        host->trust(controller->deviceID(), "Viewer", controller->identityPublicKeyBase64());
        controller->reconnect(host->port());
        auto result = controller->handshake(options);
        // ASSERT_TRUE can't be used in a function that returns a value, so the result is tested
        // again before it is read.
        EXPECT_TRUE(result && result->accepted);
        if (result) {
            EXPECT_EQ(result->screenWidth, streamedScreenWidth);
            EXPECT_EQ(result->screenHeight, streamedScreenHeight);
        }
        return controller;
    }

    // The next video frame's header and bytes.
    static std::optional<std::pair<VideoFrameHeader, Bytes>> nextVideo(ScriptedController& controller)
    {
        // Payloads of other kinds are dropped here, so a caller can't read them afterwards. The
        // result is empty when no more payloads come or a header doesn't decode.
        while (auto opened = controller.readSealed()) {
            if (opened->kind != SessionPayloadKind::videoFrame) {
                continue;
            }
            auto header = VideoFrameHeader::decode(opened->payload);
            if (!header) {
                return std::nullopt;
            }
            // The payload is a header of fixed size followed by the coded picture, so the copy
            // starts byteSize bytes in.
            return std::pair{
                *header, Bytes(opened->payload.begin() + VideoFrameHeader::byteSize, opened->payload.end())};
        }
        return std::nullopt;
    }

    static void expectQuadrants(const VideoImage& image)
    {
        // A wrong size leaves this helper before any pixel is sampled, but the calling test goes
        // on.
        ASSERT_EQ(image.width, streamedScreenWidth);
        ASSERT_EQ(image.height, streamedScreenHeight);
        for (int index = 0; index < 4; ++index) {
            const auto [x, y] = test::quadrantCentre(image.width, image.height, index);
            const auto expected = test::quadrantColours.at(static_cast<std::size_t>(index));
            EXPECT_LE(test::channelDistance(test::pixelAt(image, x, y), expected), 12) << index;
        }
    }

    std::unique_ptr<EngineHarness> host;
};

TEST_F(SessionHostStreamingTest, StreamsDecodableH264AndAnswersKeyframeAndQualityRequests)
{
    auto controller = admit(1);
    H264StreamDecoder decoder;
    std::uint32_t lastSequence = 0;
    bool decoded = false;
    // The decoder may need several frames before it yields a picture, so up to 60 are fed to it.
    for (int frames = 0; frames < 60 && !decoded; ++frames) {
        auto video = nextVideo(*controller);
        ASSERT_TRUE(video.has_value());
        EXPECT_EQ(video->first.codec, VideoCodecType::h264AnnexB);
        // Sequence numbers must rise but may skip: 5 after 3 passes, 3 after 3 fails. Starting
        // from 0 means the first must be at least 1.
        EXPECT_GT(video->first.sequence, lastSequence);
        lastSequence = video->first.sequence;
        for (const auto& image : decoder.decode(video->second)) {
            expectQuadrants(image);
            decoded = true;
        }
    }
    EXPECT_TRUE(decoded);
    ASSERT_TRUE(host->until([&] { return host->engine->telemetry.value().activeCodec == "H.264 HW"; }));
    EXPECT_EQ(host->engine->telemetry.value().resolution, "640\u00d7360");

    // A keyframe request is answered by a keyframe.
    controller->sendSealed(SessionPayloadKind::keyframeRequest, Bytes{1});
    bool keyframe = false;
    // Frames sent before the host handled the request may still be queued ahead of the answer, so
    // the keyframe need not be the next one read.
    for (int frames = 0; frames < 60 && !keyframe; ++frames) {
        auto video = nextVideo(*controller);
        ASSERT_TRUE(video.has_value());
        keyframe = video->first.isKeyframe;
    }
    EXPECT_TRUE(keyframe);

    // A quality change takes effect for the session and brings a keyframe.
    controller->sendSealed(
        SessionPayloadKind::qualityChange, json::encode(QualityChangeMessage{QualityPreset::lowBandwidth}));
    // The host handles the message in its own time, so the setting is polled rather than read
    // once.
    ASSERT_TRUE(test::eventually([&] { return host->engine->currentQuality() == QualityPreset::lowBandwidth; }));
    // Still true from the keyframe request; without clearing it the loop below would not run at
    // all.
    keyframe = false;
    for (int frames = 0; frames < 60 && !keyframe; ++frames) {
        auto video = nextVideo(*controller);
        ASSERT_TRUE(video.has_value());
        keyframe = video->first.isKeyframe;
    }
    EXPECT_TRUE(keyframe);

    // Input events reach the real display.
    auto recorder = test::X11EventRecorder::connect(server->displayName());
    ASSERT_TRUE(recorder);
    recorder->take();
    RemoteInputEvent move;
    move.kind = RemoteInputEvent::Kind::mouseMove;
    move.normalizedX = 0.25;
    move.normalizedY = 0.75;
    controller->sendSealed(SessionPayloadKind::inputEvent, json::encode(move));
    bool moved = false;
    ASSERT_TRUE(test::eventually([&] {
        for (const auto& event : recorder->take()) {
            // The move to 0.25 and 0.75 of the screen must arrive as motion to exactly (160, 270).
            moved = moved
                || (event.type == test::X11EventRecorder::Event::Type::motion && event.x == streamedScreenWidth / 4
                    && event.y == streamedScreenHeight * 3 / 4);
        }
        return moved;
    }));

    // The controller ends the session.
    controller->sendSealed(
        SessionPayloadKind::sessionTerminate, json::encode(SessionTerminateMessage{"Controller exited viewer"}));
    // The host is the one to close the connection, and the reason sent by the controller must
    // reach its audit unchanged.
    EXPECT_TRUE(controller->waitClosed());
    EXPECT_TRUE(host->audited("Session ended: Controller exited viewer"));
}

TEST_F(SessionHostStreamingTest, StreamsJpegToProtocolTwoControllers)
{
    auto controller = admit(2);
    auto video = nextVideo(*controller);
    ASSERT_TRUE(video.has_value());
    EXPECT_EQ(video->first.codec, VideoCodecType::jpeg);
    // A JPEG picture depends on no earlier frame, so the very first one counts as a keyframe and
    // can be decoded alone.
    EXPECT_TRUE(video->first.isKeyframe);
    std::string whyNotDecoded;
    auto image = JPEGFrameCodec::decode(video->second, &whyNotDecoded);
    ASSERT_TRUE(image.has_value()) << whyNotDecoded;
    expectQuadrants(*image);
    ASSERT_TRUE(host->until([&] { return host->engine->telemetry.value().activeCodec == "JPEG (Web/Win)"; }));
}

} // namespace
} // namespace zr
