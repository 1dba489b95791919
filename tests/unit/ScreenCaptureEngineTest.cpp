/*
 * Runs the screen capture engine over a synthetic display and checks the frames, errors and log
 * lines that come out. A fake clock and scheduler drive the ticks, while the capture and encode
 * queues do their work apart from the test, so a test advances time, lets both queues drain and
 * then looks at what arrived. The engine's callbacks feed two event queues, and a control object
 * shared with the capture source lets a test change the display, picture or next capture result
 * while the engine runs. The usual order is makeEngine, start, then advance.
 */
#include "Capture/ScreenCaptureEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "Capture/H264StreamDecoder.h"
#include "Capture/JPEGFrameCodec.h"
#include "Models/CaptureError.h"
#include "support/LogCapture.h"
#include "support/Sync.h"
#include "support/VideoSupport.h"

namespace zr {
namespace {

using namespace std::chrono_literals;
using test::SyntheticCaptureSource;

// The arguments of the engine's start completion, carried to the test thread. No error means the
// stream started.
struct StartResult {
    std::optional<Error> error;
    CaptureSize size;
};

// The engine over a synthetic display, in fake time: a tick happens only when the test
// advances the scheduler.
class ScreenCaptureEngineTest : public ::testing::Test {
protected:
    // Builds the engine without starting it. The factory looks at factoryError when it is called,
    // so a test may set the error after this and still make the next start fail. Every source it
    // makes shares the one control object, which therefore outlives any single source.
    void makeEngine(VideoImage picture)
    {
        control = SyntheticCaptureSource::makeControl(std::move(picture));
        engine = ScreenCaptureEngine::create([this](EncodedVideoFrame frame) { frames.push(std::move(frame)); },
            [this](Error error) { errors.push(std::move(error)); },
            {.sourceFactory = [this]() -> std::unique_ptr<CaptureSource> {
                 if (factoryError) {
                     throw *factoryError;
                 }
                 return std::make_unique<SyntheticCaptureSource>(control);
             },
                .clock = clock,
                .scheduler = scheduler});
    }

    // The callbacks hold this, and frames and errors are declared after engine, so they are
    // destroyed before it; stopping is awaited while they still exist. The completion must come
    // even if the engine was never started or was stopped already, as some tests leave it so.
    void TearDown() override
    {
        if (engine) {
            std::promise<void> stopped;
            engine->stop([&] { stopped.set_value(); });
            EXPECT_EQ(stopped.get_future().wait_for(test::eventTimeout), std::future_status::ready);
        }
    }

    // Blocks until the engine reports the outcome, then drains the queues before checking the
    // count, so a second completion waiting there would be noticed. The count goes up before the
    // promise is set, which makes it visible to this thread after get().
    StartResult start(QualityPreset preset, bool jpeg)
    {
        std::promise<StartResult> result;
        int calls = 0;
        engine->start(preset, jpeg, [&](const std::optional<Error>& error, CaptureSize size) {
            ++calls;
            result.set_value({error, size});
        });
        auto value = result.get_future().get();
        settle();
        EXPECT_EQ(calls, 1);
        return value;
    }

    // Returns once the engine has called back, so the new preset and size can be read straight
    // away. A keyframe caused by the change may still be on its way, and tests fetch it with a
    // waiting pop().
    void updateQuality(QualityPreset preset)
    {
        std::promise<void> done;
        engine->updateQuality(preset, [&] { done.set_value(); });
        done.get_future().wait();
    }

    // Everything already posted to the capture queue has run.
    void settle()
    {
        // The capture queue goes first: what its work posts to the encode queue is then already
        // there when that queue is drained. The other way round, a picture just taken could still
        // be waiting for its encoder.
        runSync(*engine->captureQueue(), [] {});
        runSync(*engine->encodeQueue(), [] {});
    }

    // Advances fake time by one step and returns the frame that tick produced, if any.
    std::optional<EncodedVideoFrame> advance(Duration by)
    {
        scheduler->advance(by);
        settle();
        // Looks without waiting, as the queues are drained by now. One call takes one frame; a
        // step long enough for several leaves the others queued, and a later call would return
        // them.
        if (frames.size() == 0) {
            return std::nullopt;
        }
        return frames.pop(0ms);
    }

    // Milliseconds of fake time from one frame to the next.
    int frameIntervalMs()
    {
        // Steps of 1 ms give the interval to the nearest step, so a rate that does not divide 1000
        // evenly may show either neighbouring value. A stream without frames ends the search after
        // 200 ms with -1.
        for (int ms = 1; ms <= 200; ++ms) {
            if (advance(1ms)) {
                return ms;
            }
        }
        return -1;
    }

    // The scheduler and the engine share this clock, so ticks and frame timestamps move together
    // and stand still between steps.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>(clock);
    // Shared with the running source. Tests that change it during a stream take its mutex, since
    // the capture queue may be reading it.
    std::shared_ptr<SyntheticCaptureSource::Control> control;
    std::optional<CaptureError> factoryError;
    std::shared_ptr<ScreenCaptureEngine> engine;
    test::EventQueue<EncodedVideoFrame> frames;
    test::EventQueue<Error> errors;
};

TEST_F(ScreenCaptureEngineTest, StreamsH264AtThePresetRateEvenWhenTheScreenIsStatic)
{
    makeEngine(test::quadrantPicture(200, 100));
    const StartResult started = start(QualityPreset::balanced, false);
    ASSERT_FALSE(started.error.has_value());
    EXPECT_EQ(started.size, (CaptureSize{200, 100}));

    // The first tick is due at once, so a step of zero length is enough to get the opening
    // keyframe.
    const auto first = advance(0ms);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->isKeyframe);
    EXPECT_EQ(first->codec, VideoCodecType::h264AnnexB);
    EXPECT_EQ(first->width, 200);
    EXPECT_EQ(first->height, 100);
    EXPECT_EQ(first->timestampMs, static_cast<std::uint64_t>(clock->now().secondsSince1970() * 1000.0));

    // balanced: 24 frames per second, i.e. one every 41.7 ms; the picture never changes.
    H264StreamDecoder decoder;
    // The first payload decodes to a picture on its own, so a viewer needs nothing sent before it.
    EXPECT_EQ(decoder.decode(first->payload).size(), 1U);
    for (int i = 0; i < 3; ++i) {
        const int interval = frameIntervalMs();
        // Ticks at exact multiples of 41.67 ms fall at 41.67, 83.33 and 125, which steps of 1 ms
        // see at 42, 84 and 125: intervals of 42, 42 and 41.
        EXPECT_TRUE(interval == 41 || interval == 42) << interval;
    }
    scheduler->advance(42ms);
    settle();
    const auto later = frames.pop(0ms);
    ASSERT_TRUE(later.has_value());
    EXPECT_FALSE(later->isKeyframe);
}

TEST_F(ScreenCaptureEngineTest, JpegModeRunsAt15FramesWhateverThePreset)
{
    makeEngine(test::quadrantPicture(320, 200));
    const StartResult started = start(QualityPreset::high, true);
    ASSERT_FALSE(started.error.has_value());
    EXPECT_TRUE(engine->usesJPEG());
    const auto first = advance(0ms);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->codec, VideoCodecType::jpeg);
    EXPECT_TRUE(first->isKeyframe);
    EXPECT_EQ(first->width, 320);
    // Compares the bytes with a direct encoding of the same picture, so another quality or any
    // scaling on the way would show up. The preset still decides the quality here, though not the
    // rate.
    EXPECT_EQ(first->payload, *JPEGFrameCodec::encode(test::quadrantPicture(320, 200).view(), 0.91))
        << "the high preset's JPEG quality";
    const auto image = JPEGFrameCodec::decode(first->payload);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->height, 200);
    const int interval = frameIntervalMs();
    EXPECT_TRUE(interval == 66 || interval == 67) << interval;
}

TEST_F(ScreenCaptureEngineTest, KeyframeOnRequestComesFromTheLastPictureWithoutATick)
{
    makeEngine(test::quadrantPicture(64, 64));
    ASSERT_FALSE(start(QualityPreset::auto_, false).error.has_value());

    engine->requestKeyframe(); // no picture yet: only the encoder's flag is set
    settle();
    EXPECT_EQ(frames.size(), 0U);

    ASSERT_TRUE(advance(0ms).has_value());
    // auto_ runs at 30 frames a second, one every 33.3 ms, so a step of 34 ms crosses exactly one
    // tick. Other tests use the same step.
    const auto second = advance(34ms);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->isKeyframe);

    // Fake time stands still from here on, so the frame cannot come from a tick. The unchanged
    // grab count shows that the source was not asked either.
    const int grabs = control->grabs;
    engine->requestKeyframe();
    const auto requested = frames.pop();
    ASSERT_TRUE(requested.has_value());
    EXPECT_TRUE(requested->isKeyframe);
    EXPECT_EQ(control->grabs, grabs) << "made from the kept picture";
}

// Flow control acts before capture: without room on the link a tick takes no picture and
// encodes nothing (so no encoded frame is ever dropped), unless a keyframe is owed. After a
// stall, the keyframe asked for shows the present screen, not the kept picture.
TEST_F(ScreenCaptureEngineTest, WithoutRoomOnTheLinkATickIsSkippedBeforeCaptureUnlessAKeyframeIsOwed)
{
    makeEngine(test::quadrantPicture(64, 64));
    std::atomic<bool> room{false};
    // Starts at -1, which no real count can be, so the 0 expected later also proves that the
    // engine asked. It is 0 because each step drains both queues, leaving no frame under way.
    std::atomic<int> pipelineSeen{-1};
    engine->setRoomCheck([&](int framesInPipeline) {
        pipelineSeen = framesInPipeline;
        return room.load();
    });
    ASSERT_FALSE(start(QualityPreset::auto_, false).error.has_value());

    const auto first = advance(0ms);
    ASSERT_TRUE(first.has_value()) << "a new stream owes its first keyframe";
    EXPECT_TRUE(first->isKeyframe);
    const int grabs = control->grabs;
    for (int tick = 0; tick < 3; ++tick) {
        EXPECT_FALSE(advance(34ms).has_value());
    }
    EXPECT_EQ(control->grabs, grabs) << "no picture taken without room";
    EXPECT_EQ(pipelineSeen, 0);

    // Unlike requestKeyframe(), this sends nothing by itself: it marks a keyframe as owed, and the
    // next tick captures for it even though there is still no room.
    engine->requestFreshKeyframe();
    settle();
    EXPECT_EQ(frames.size(), 0U) << "nothing made from the kept picture";
    const auto fresh = advance(34ms);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_TRUE(fresh->isKeyframe);
    EXPECT_EQ(control->grabs, grabs + 1) << "a picture of the present screen";
    // The debt is paid by a single frame; after it the lack of room holds ticks back again.
    EXPECT_FALSE(advance(34ms).has_value());

    room = true;
    const auto ordinary = advance(34ms);
    ASSERT_TRUE(ordinary.has_value());
    EXPECT_FALSE(ordinary->isKeyframe);
}

// A tick skipped for want of room does not leave the link idle until the next one: the
// picture is taken as soon as there is room, and the next one a whole interval after it.
TEST_F(ScreenCaptureEngineTest, APictureSkippedForWantOfRoomIsTakenOnceThereIsRoomAndTheCadenceRestartsThere)
{
    makeEngine(test::quadrantPicture(64, 64));
    std::atomic<bool> room{true};
    engine->setRoomCheck([&](int) { return room.load(); });
    ASSERT_FALSE(start(QualityPreset::auto_, false).error.has_value()); // 30 a second
    ASSERT_TRUE(advance(0ms).has_value());

    room = false;
    // The tick due at 33.3 ms is missed, and time then runs on to 39 ms. Room appears there, well
    // before the next regular tick at 66.7 ms, so a frame within one retry interval must come from
    // the engine asking again.
    EXPECT_FALSE(advance(34ms).has_value()) << "the tick finds no room";
    EXPECT_FALSE(advance(5ms).has_value());
    const int grabs = control->grabs;
    room = true;
    const auto soon = advance(ScreenCaptureEngine::roomRetryInterval);
    ASSERT_TRUE(soon.has_value()) << "taken once there is room, not at the next tick";
    EXPECT_EQ(control->grabs, grabs + 1) << "a picture of the present screen";
    // Counted from the late picture, the next one is due after 33.3 ms: not yet at 30, but by 34.
    // This also shows that the old tick at 66.7 ms is gone, provided the retry interval is shorter
    // than about 27 ms.
    EXPECT_FALSE(advance(30ms).has_value()) << "at most one picture an interval";
    EXPECT_TRUE(advance(4ms).has_value()) << "the cadence restarts from the late picture";
}

TEST_F(ScreenCaptureEngineTest, UpdateQualityChangesSizeAndRateAndSendsAKeyframeAtOnce)
{
    makeEngine(test::quadrantPicture(1300, 100));
    ASSERT_FALSE(start(QualityPreset::auto_, false).error.has_value());
    ASSERT_TRUE(advance(0ms).has_value());
    ASSERT_TRUE(advance(34ms).has_value());

    updateQuality(QualityPreset::lowBandwidth);
    EXPECT_EQ(engine->currentPreset(), QualityPreset::lowBandwidth);
    // The width is held to 1280 and the height shrinks in proportion: 100 × 1280 / 1300 = 98.46,
    // which comes out as 98.
    EXPECT_EQ(engine->captureSize(), (CaptureSize{1280, 98}));
    const auto keyframe = frames.pop();
    ASSERT_TRUE(keyframe.has_value());
    EXPECT_TRUE(keyframe->isKeyframe);
    EXPECT_EQ(keyframe->width, 1280);
    EXPECT_EQ(keyframe->height, 98);
    H264StreamDecoder decoder;
    const auto images = decoder.decode(keyframe->payload);
    ASSERT_EQ(images.size(), 1U);
    EXPECT_EQ(images[0].width, 1280);
    // Checked before time moves again, so a second frame for the same change, one from the kept
    // picture and one from a new tick, say, would be caught.
    EXPECT_EQ(frames.size(), 0U) << "exactly one frame for the change";

    const int interval = frameIntervalMs(); // lowBandwidth: 15 frames per second
    EXPECT_TRUE(interval == 66 || interval == 67) << interval;
}

TEST_F(ScreenCaptureEngineTest, UpdateQualityBeforeStartOnlyStoresThePreset)
{
    makeEngine(test::quadrantPicture(64, 64));
    updateQuality(QualityPreset::high);
    EXPECT_EQ(engine->currentPreset(), QualityPreset::high);
    EXPECT_EQ(control->grabs, 0);
    // The size before any start is a fixed default, not the 64x64 of the synthetic display, which
    // has not been asked for a picture. No tick is scheduled either.
    EXPECT_EQ(engine->captureSize(), (CaptureSize{1280, 720}));
    EXPECT_EQ(scheduler->pendingCount(), 0U);
}

TEST_F(ScreenCaptureEngineTest, StartFailuresLeaveThePresetAlone)
{
    makeEngine(test::quadrantPicture(64, 64));
    struct Case {
        const char* name;
        std::function<void()> arrange;
        CaptureError::Code expected;
        const char* logged; // why, after "capture not started: "
    };
    const Case cases[] = {
        {"display unreachable", [&] { factoryError = CaptureError::permissionDenied(); },
            CaptureError::Code::permissionDenied, "Screen Recording permission is not granted."},
        {"test capture fails", [&] { control->nextStatus = CaptureStatus::error; },
            CaptureError::Code::permissionDenied, "the test capture failed: synthetic source failed"},
        {"no display", [&] { control->display.reset(); }, CaptureError::Code::noDisplayFound, "no display to capture"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        test::LogCapture logs;
        // All cases run on one engine, so whatever the last one broke is mended first. It also
        // means that a failed start has to leave the engine fit for another attempt.
        factoryError.reset();
        control->nextStatus = CaptureStatus::ok;
        control->display = DisplayDescription{64, 64, 64};
        item.arrange();
        const StartResult result = start(QualityPreset::lowBandwidth, true);
        ASSERT_TRUE(result.error.has_value());
        const auto* error = result.error->as<CaptureError>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code(), item.expected);
        // The start asked for lowBandwidth and JPEG, and neither may stick after a refusal. Both
        // permission cases give the user the same text, whatever went wrong; the actual cause is
        // found only in the log line checked below.
        if (item.expected == CaptureError::Code::permissionDenied) {
            EXPECT_EQ(engine->currentPreset(), QualityPreset::auto_);
            EXPECT_FALSE(engine->usesJPEG());
            EXPECT_EQ(result.error->description(), "Screen Recording permission is not granted.");
        } else {
            EXPECT_EQ(result.error->description(), "No active macOS display available to capture.");
        }
        // A failed start must leave no tick behind that would produce a frame.
        EXPECT_FALSE(advance(0ms).has_value());
        EXPECT_TRUE(logs.contains({"zorvane[capture] warning: capture not started: ", item.logged}));
    }
}

TEST_F(ScreenCaptureEngineTest, WithoutACaptureSourceAStartFailsAndOpensNoDisplayOfItsOwn)
{
    // With no factory the engine reports the same error code as for a refused permission, and the
    // log tells the two apart. Nothing may be left in the scheduler.
    engine = ScreenCaptureEngine::create([](EncodedVideoFrame) {}, [](const Error&) {},
        {.sourceFactory = nullptr, .clock = clock, .scheduler = scheduler});
    test::LogCapture logs;
    const StartResult result = start(QualityPreset::lowBandwidth, false);
    ASSERT_TRUE(result.error.has_value());
    ASSERT_NE(result.error->as<CaptureError>(), nullptr);
    EXPECT_EQ(result.error->as<CaptureError>()->code(), CaptureError::Code::permissionDenied);
    EXPECT_TRUE(logs.contains({"zorvane[capture] warning: capture not started: ", "no capture source"}));
    EXPECT_EQ(scheduler->pendingCount(), 0U);
}

TEST_F(ScreenCaptureEngineTest, LostSourceIsReportedOnceAndStopEndsTheStream)
{
    makeEngine(test::quadrantPicture(64, 64));
    ASSERT_FALSE(start(QualityPreset::auto_, false).error.has_value());
    ASSERT_TRUE(advance(0ms).has_value());
    test::LogCapture logs;

    {
        std::lock_guard lock(control->mutex);
        // A timeout means that the screen had nothing new, not that the source is lost, so the
        // stream keeps its rate by sending the kept picture.
        control->nextStatus = CaptureStatus::timeout;
    }
    const auto repeated = advance(34ms);
    ASSERT_TRUE(repeated.has_value()) << "nothing new: the last picture goes out again";

    {
        std::lock_guard lock(control->mutex);
        control->nextStatus = CaptureStatus::error;
    }
    EXPECT_FALSE(advance(34ms).has_value());
    const auto error = errors.pop();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->description(), "ScreenCaptureKit stream failed: synthetic source failed");
    // At 30 frames a second, 500 ms would hold some fifteen ticks. None may bring a frame or a
    // second error, so the loss has ended the ticking.
    EXPECT_FALSE(advance(500ms).has_value());
    EXPECT_EQ(errors.size(), 0U);
    EXPECT_EQ(
        logs.lines(), std::vector<std::string>{"zorvane[capture] warning: capture stopped: synthetic source failed\n"});

    std::promise<void> stopped;
    engine->stop([&] { stopped.set_value(); });
    stopped.get_future().wait();
    engine->requestKeyframe();
    settle();
    // A keyframe request is normally answered from the kept picture, so silence here shows that
    // stop let go of it. TearDown then stops the engine a second time.
    EXPECT_EQ(frames.size(), 0U) << "no picture is kept after stop";
}

// An encoder that cannot be built (libx264 takes no 16x20000 picture): the start still
// succeeds, as the encoder reports no failure to its caller; no frame and no error go out,
// the reason is logged once however many ticks pass, and the engine's next configuration of
// the encoder brings the stream back.
TEST_F(ScreenCaptureEngineTest, AnEncoderThatCannotOpenIsLoggedOnceAndTheStreamComesBackWithTheNextSize)
{
    makeEngine(test::quadrantPicture(16, 16));
    {
        std::lock_guard lock(control->mutex);
        // Just the described size changes; the picture stays 16x16. The engine takes its size from
        // the description, so the encoder is asked for 20000 rows, beyond its limit of 16384.
        control->display = DisplayDescription{16, 20000, 16};
    }
    test::LogCapture logs;
    const StartResult started = start(QualityPreset::auto_, false);
    ASSERT_FALSE(started.error.has_value());
    EXPECT_EQ(started.size, (CaptureSize{16, 20000}));
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(advance(34ms).has_value());
    }
    EXPECT_GE(control->grabs, 5) << "the engine kept capturing";
    EXPECT_EQ(errors.size(), 0U);
    const auto lines = logs.lines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
            [](const std::string& line) { return line.find("at most 16384 pixels a side") != std::string::npos; }),
        1)
        << "the reason, once";
    EXPECT_TRUE(logs.contains({"zorvane[encoder] warning:", "16x20000"}));

    {
        std::lock_guard lock(control->mutex);
        // Description and picture change under one lock, so a reader that holds it cannot pair the
        // new size with the old picture.
        control->display = DisplayDescription{64, 64, 64};
        control->picture = test::quadrantPicture(64, 64);
    }
    // The preset is the one already in use, yet the call still reads the display again and sets up
    // the encoder anew, which is what revives the stream.
    updateQuality(QualityPreset::auto_);
    const auto keyframe = frames.pop();
    ASSERT_TRUE(keyframe.has_value());
    EXPECT_TRUE(keyframe->isKeyframe);
    EXPECT_EQ(keyframe->width, 64);
    EXPECT_EQ(keyframe->height, 64);
}

// Keyframe requests and quality changes from other threads while the capture queue is
// encoding: the engine's fields and its encoder stay consistent (AddressSanitizer watches).
TEST_F(ScreenCaptureEngineTest, OperationsFromOtherThreadsDuringCaptureAreSafe)
{
    makeEngine(test::quadrantPicture(1300, 64));
    ASSERT_FALSE(start(QualityPreset::auto_, false).error.has_value());
    ASSERT_TRUE(advance(0ms).has_value());
    std::atomic<bool> done{false};
    std::thread requester([&] {
        int round = 0;
        while (!done) {
            engine->requestKeyframe();
            if (++round % 20 == 0) {
                // Every twentieth round changes the quality, in turn: round 20 sets lowBandwidth,
                // 40 auto_, 60 lowBandwidth again. The picture is 1300 wide, so each change really
                // alters the encoder's size, to 1280 and back. Nothing waits for completion, so
                // that changes pile up on one another.
                engine->updateQuality(round % 40 == 0 ? QualityPreset::auto_ : QualityPreset::lowBandwidth);
            }
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 30; ++i) {
        // Time moves on without settling between steps, so captures, requests and quality changes
        // overlap on the queues.
        scheduler->advance(34ms);
    }
    settle();
    // Set only after the queues have drained, so the requests go on for as long as there is
    // capture work. The second settle() then runs what the thread posted last.
    done = true;
    requester.join();
    settle();
    int count = 0;
    while (const auto frame = frames.pop(0ms)) {
        // Either width is right, as the moment a change takes effect depends on the threads; any
        // other would mean a frame made from mixed settings. For the same reason the number of
        // frames is only required to be above zero.
        EXPECT_TRUE(frame->width == 1300 || frame->width == 1280) << frame->width;
        ++count;
    }
    EXPECT_GT(count, 0);
}

} // namespace
} // namespace zr
