#include <gtest/gtest.h>
#include <turbojpeg.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <numeric>
#include <thread>

#include "Capture/AnnexB.h"
#include "Capture/H264StreamDecoder.h"
#include "Capture/HardwareH264Encoder.h"
#include "Capture/HardwareVideoDecoder.h"
#include "Capture/JPEGFrameCodec.h"
#include "Capture/StalePictureFilter.h"
#include "Models/CaptureGeometry.h"
#include "Platform/LibAv.h"
#include "Platform/LibavH264Encoder.h"
#include "Platform/TurboJpeg.h"
#include "support/LogCapture.h"
#include "support/Sync.h"
#include "support/VideoSupport.h"

namespace zr {
namespace {

using test::channelDistance;
using test::describe;
using test::pixelAt;
using test::quadrantCentre;
using test::quadrantColours;

// Within this of the source colour after a round trip; a BT.601/BT.709 mix-up moves
// saturated colours by 20 to 60.
constexpr int colourTolerance = 10;

TEST(CaptureGeometry, CaptureDimensionsFollowDisplayPresetAndAspect)
{
    struct Case {
        DisplayDescription display;
        QualityPreset preset;
        CaptureSize expected;
    };
    const Case cases[] = {
        {{1512, 982, 3024}, QualityPreset::auto_, {1920, 1246}}, // mode wider than the display
        {{1280, 800, 2560}, QualityPreset::high, {2560, 1600}},
        {{1280, 800, 2560}, QualityPreset::lowBandwidth, {1280, 800}},
        {{1920, 1080, 0}, QualityPreset::balanced, {1600, 900}}, // no mode: the display's width
        {{1344, 756, 1344}, QualityPreset::lowBandwidth, {1280, 720}},
        {{1001, 601, 1001}, QualityPreset::auto_, {1000, 600}}, // odd sizes round down to even
        {{999, 777, 999}, QualityPreset::auto_, {998, 776}}, // 998 x 0.7777 = 776.2
        {{10, 10, 10}, QualityPreset::auto_, {16, 16}}, // below 16 becomes 16
        {{1920, 10, 1920}, QualityPreset::auto_, {1920, 16}}, // a sliver of a display
        {{15, 400, 0}, QualityPreset::auto_, {16, 426}}, // 16 x 26.67
        {{0, 500, 0}, QualityPreset::auto_, {16, 8000}}, // zero width: factor = height
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(std::to_string(item.display.width) + "x" + std::to_string(item.display.height));
        EXPECT_EQ(captureDimensions(item.display, item.preset), item.expected);
        EXPECT_EQ(captureDimensions(item.display, item.preset), item.expected) << "JPEG mode changes nothing";
    }
}

TEST(CaptureGeometry, EncoderSizeAndRateRules)
{
    const std::pair<std::int64_t, int> dimensions[]
        = {{1919, 1918}, {1079, 1078}, {10, 16}, {16, 16}, {17, 16}, {0, 16}, {-4, 16}, {1920, 1920}};
    for (const auto& [given, expected] : dimensions) {
        EXPECT_EQ(normalisedEncoderDimension(given), expected) << given;
    }
    const std::pair<std::int64_t, std::int64_t> rates[]
        = {{500'000, 128'000}, {512'000, 128'000}, {6'500'000, 1'625'000}, {1'500'000, 375'000}, {0, 128'000}};
    for (const auto& [bitrate, expected] : rates) {
        EXPECT_EQ(encoderMaxBytesPerSecond(bitrate), expected) << bitrate;
    }
    const std::pair<double, int> qualities[]
        = {{0.84, 84}, {0.91, 91}, {0.58, 58}, {0.755, 76}, {0.0, 1}, {1.0, 100}, {3.0, 100}};
    for (const auto& [quality, expected] : qualities) {
        EXPECT_EQ(jpegQualityPercent(quality), expected) << quality;
    }
}

std::vector<Bytes> unitsOf(const Bytes& stream)
{
    std::vector<Bytes> out;
    for (const ByteView unit : annexb::splitUnits(stream)) {
        out.emplace_back(unit.begin(), unit.end());
    }
    return out;
}

TEST(AnnexB, SplitsOnMixedStartCodesAndIgnoresWhatIsOutside)
{
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Bytes> units;
    };
    const Case cases[] = {
        {"4-byte, 4-byte, 3-byte", {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x65, 0xCC, 0xDD},
            {{0x67, 0xAA}, {0x68, 0xBB}, {0x65, 0xCC, 0xDD}}},
        {"3-byte then 4-byte", {0, 0, 1, 0x41, 1, 0, 0, 0, 1, 0x41, 2}, {{0x41, 1}, {0x41, 2}}},
        {"leading garbage", {0xAA, 0xBB, 0x00, 0x00, 0x01, 0x41, 0x07}, {{0x41, 0x07}}},
        {"no start code", {0x41, 0x00, 0x00, 0x02, 0x05}, {}},
        {"empty", {}, {}},
        {"empty units skipped", {0, 0, 1, 0, 0, 1, 0x41, 9, 0, 0, 0, 1}, {{0x41, 9}}},
        {"near start codes stay inside a unit", {0, 0, 0, 1, 0x41, 0, 0, 2, 0, 0, 3, 7}, {{0x41, 0, 0, 2, 0, 0, 3, 7}}},
        {"start code alone", {0, 0, 0, 1}, {}},
        {"truncated start code", {0, 0}, {}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(unitsOf(item.stream), item.units);
    }
    EXPECT_EQ(HardwareVideoDecoder::splitAnnexBNALUs(cases[0].stream).size(), 3U);
}

TEST(AnnexB, CanonicalFormUsesLongStartCodesAndPutsParameterSetsFirst)
{
    const Bytes encoderOutput{0, 0, 0, 1, 0x09, 0xF0, // access-unit delimiter: dropped
        0, 0, 1, 0x06, 0x05, // SEI
        0, 0, 1, 0x67, 0x42, // SPS after the SEI
        0, 0, 1, 0x68, 0xCE, // PPS
        0, 0, 1, 0x65, 0x88, 0x84};
    const Bytes key = annexb::canonicalAccessUnit(encoderOutput, true);
    EXPECT_EQ(key,
        (Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x06, 0x05, 0, 0, 0, 1, 0x65, 0x88, 0x84}));
    const Bytes slice{0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x41, 0x9B};
    EXPECT_EQ(annexb::canonicalAccessUnit(slice, false), (Bytes{0, 0, 0, 1, 0x41, 0x9A, 0, 0, 0, 1, 0x41, 0x9B}));
}

std::vector<std::uint8_t> nalTypes(const Bytes& payload)
{
    std::vector<std::uint8_t> types;
    for (const ByteView unit : annexb::splitUnits(payload)) {
        types.push_back(annexb::nalType(unit));
    }
    return types;
}

// Every unit sits behind a 4-byte start code exactly when rebuilding it that way gives the
// same bytes.
bool allStartCodesLong(const Bytes& payload)
{
    Bytes rebuilt;
    for (const ByteView unit : annexb::splitUnits(payload)) {
        annexb::appendUnit(rebuilt, unit);
    }
    return rebuilt == payload;
}

class EncoderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        encoder = HardwareH264Encoder::create([this](EncodedVideoFrame frame) { frames.push_back(std::move(frame)); });
        picture = test::toI420(test::quadrantPicture(64, 48));
        ASSERT_NE(picture, nullptr);
    }

    // Encodes one picture and returns the frame it produced.
    EncodedVideoFrame encodeOne(const YuvPicture& source)
    {
        frames.clear();
        pts += 40;
        EXPECT_TRUE(encoder->encode(source, pts));
        EXPECT_EQ(frames.size(), 1U);
        return frames.empty() ? EncodedVideoFrame{} : frames.back();
    }

    std::shared_ptr<HardwareH264Encoder> encoder;
    std::shared_ptr<YuvPicture> picture;
    std::vector<EncodedVideoFrame> frames;
    std::int64_t pts = 0;
};

TEST_F(EncoderTest, FirstPayloadIsAnIdrWithParameterSetsInFrontBehindLongStartCodes)
{
    encoder->configure(64, 48, 1'500'000, 15);
    EXPECT_EQ(encoder->encoderName(), "libx264");
    const EncodedVideoFrame first = encodeOne(*picture);
    ASSERT_GE(first.payload.size(), 5U);
    EXPECT_EQ(Bytes(first.payload.begin(), first.payload.begin() + 4), (Bytes{0, 0, 0, 1}));
    const auto types = nalTypes(first.payload);
    ASSERT_GE(types.size(), 3U);
    EXPECT_EQ(types[0], annexb::sequenceParameterSet);
    EXPECT_EQ(types[1], annexb::pictureParameterSet);
    EXPECT_NE(std::find(types.begin(), types.end(), annexb::idrSlice), types.end());
    EXPECT_EQ(first.payload[5], 100) << "profile_idc: High";
    EXPECT_TRUE(first.isKeyframe);
    EXPECT_TRUE(allStartCodesLong(first.payload));
    EXPECT_EQ(first.codec, VideoCodecType::h264AnnexB);
    EXPECT_EQ(first.width, 64);
    EXPECT_EQ(first.height, 48);

    const EncodedVideoFrame second = encodeOne(*picture);
    EXPECT_FALSE(second.isKeyframe);
    const auto secondTypes = nalTypes(second.payload);
    EXPECT_EQ(std::count(secondTypes.begin(), secondTypes.end(), annexb::sequenceParameterSet), 0);
    EXPECT_TRUE(allStartCodesLong(second.payload));
}

TEST_F(EncoderTest, RebuildsOnlyWhenAValueChangesAndEachNewSessionStartsWithAKeyframe)
{
    encoder->configure(64, 48, 1'500'000, 15);
    EXPECT_TRUE(encodeOne(*picture).isKeyframe);
    EXPECT_FALSE(encodeOne(*picture).isKeyframe);
    encoder->configure(64, 48, 1'500'000, 15); // same values: same session
    EXPECT_FALSE(encodeOne(*picture).isKeyframe);
    encoder->configure(65, 49, 1'500'000, 15); // normalises to the same size
    EXPECT_FALSE(encodeOne(*picture).isKeyframe);
    encoder->configure(64, 48, 3'500'000, 15); // only the bit rate changes
    EXPECT_TRUE(encodeOne(*picture).isKeyframe);
    encoder->configure(64, 48, 3'500'000, 24); // only the frame rate changes
    EXPECT_TRUE(encodeOne(*picture).isKeyframe);

    encoder->configure(1919, 1079, 3'500'000, 24);
    EXPECT_EQ(encoder->configuredSize(), (CaptureSize{1918, 1078}));
    encoder->configure(10, 10, 3'500'000, 24);
    EXPECT_EQ(encoder->configuredSize(), (CaptureSize{16, 16}));
}

TEST_F(EncoderTest, KeyframeOnRequestAndAtLeastEveryThreeSeconds)
{
    encoder->configure(64, 48, 1'500'000, 5); // a keyframe at least every 15 pictures
    std::vector<bool> keyframes;
    for (int i = 0; i < 31; ++i) {
        keyframes.push_back(encodeOne(*picture).isKeyframe);
    }
    for (int i = 0; i < 31; ++i) {
        EXPECT_EQ(keyframes[static_cast<std::size_t>(i)], i % 15 == 0) << "picture " << i;
    }

    encoder->requestKeyframe();
    const EncodedVideoFrame requested = encodeOne(*picture);
    EXPECT_TRUE(requested.isKeyframe);
    const auto types = nalTypes(requested.payload);
    ASSERT_GE(types.size(), 3U);
    EXPECT_EQ(types[0], annexb::sequenceParameterSet);
    EXPECT_EQ(types[1], annexb::pictureParameterSet);
    EXPECT_NE(std::find(types.begin(), types.end(), annexb::idrSlice), types.end()) << "a true IDR";
    EXPECT_FALSE(encodeOne(*picture).isKeyframe);
}

// A picture of grain on grey, different for every seed: content that takes every bit given.
VideoImage grainPicture(int width, int height, std::uint32_t seed)
{
    VideoImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    std::uint32_t state = seed * 2'654'435'761U + 1;
    for (std::size_t index = 0; index < image.pixels.size(); index += 4) {
        state = state * 1'664'525U + 1'013'904'223U;
        const auto level = static_cast<std::uint8_t>(96 + (state >> 26)); // 96..159
        image.pixels[index] = level;
        image.pixels[index + 1] = static_cast<std::uint8_t>(level + 8);
        image.pixels[index + 2] = static_cast<std::uint8_t>(level - 8);
        image.pixels[index + 3] = 0xFF;
    }
    return image;
}

// Every picture is held to its share of the bit rate (the rate over the frame rate), also
// after a calm stretch left bits unspent: a frame that spends them takes several frames'
// time on a link that carries the rate, so the pictures after it wait, come further apart,
// differ more and cost more again.
TEST_F(EncoderTest, EachFrameStaysWithinItsShareOfTheBitRateAfterACalmStretch)
{
    constexpr int fps = 30;
    constexpr std::int64_t bitrate = 600'000;
    constexpr double share = static_cast<double>(bitrate) / fps / 8;
    encoder->configure(320, 240, bitrate, fps);
    const auto still = test::toI420(grainPicture(320, 240, 0));
    std::vector<std::size_t> busy;
    for (std::uint32_t index = 0; index < 90; ++index) {
        const bool calm = index < 60; // two seconds of a still screen, then one of change everywhere
        const auto source = calm ? still : test::toI420(grainPicture(320, 240, index));
        frames.clear();
        ASSERT_TRUE(encoder->encode(*source, static_cast<std::int64_t>(index) * 33));
        ASSERT_EQ(frames.size(), 1U);
        if (!calm && index >= 62) { // the first changed pictures may still spend what the buffer holds
            EXPECT_FALSE(frames[0].isKeyframe);
            busy.push_back(frames[0].payload.size());
        }
    }
    const std::size_t largest = *std::max_element(busy.begin(), busy.end());
    const double mean = static_cast<double>(std::accumulate(busy.begin(), busy.end(), std::size_t{0}))
        / static_cast<double>(busy.size());
    EXPECT_LE(static_cast<double>(largest), share * 1.3) << "largest frame against a share of " << share << " bytes";
    EXPECT_LE(mean, share * 1.1) << "mean frame against a share of " << share << " bytes";
    EXPECT_GE(mean, share * 0.5) << "the share is used";
}

TEST_F(EncoderTest, RefusesPicturesWithoutASessionOrOfAnotherSize)
{
    EXPECT_FALSE(encoder->encode(*picture, 1)) << "before configure";
    encoder->configure(64, 48, 1'500'000, 15);
    const auto other = test::toI420(test::quadrantPicture(32, 32));
    EXPECT_FALSE(encoder->encode(*other, 2));
    EXPECT_TRUE(encoder->encode(*picture, 3));
    EXPECT_TRUE(frames.back().isKeyframe) << "the refused picture did not use up the first keyframe";
    encoder->invalidate();
    EXPECT_FALSE(encoder->hasSession());
    EXPECT_FALSE(encoder->encode(*picture, 4)) << "after invalidate";
    EXPECT_EQ(frames.size(), 1U);
    encoder->configure(64, 48, 1'500'000, 15); // same values, but no session: a new one
    EXPECT_TRUE(encoder->hasSession());
}

// invalidate() and reconfiguration on other threads while pictures are being encoded: the
// session in use must survive until its picture is done (AddressSanitizer watches).
TEST_F(EncoderTest, InvalidateAndReconfigureDuringEncodingAreSafe)
{
    encoder->configure(64, 48, 1'500'000, 15);
    std::atomic<bool> done{false};
    std::thread disturber([&] {
        int round = 0;
        while (!done) {
            if (++round % 2 == 0) {
                encoder->invalidate();
            } else {
                encoder->configure(64, 48, round % 3 == 0 ? 1'500'000 : 2'000'000, 15);
            }
            encoder->requestKeyframe();
        }
    });
    int encoded = 0;
    for (int i = 0; i < 150; ++i) {
        encoded += encoder->encode(*picture, i) ? 1 : 0;
    }
    done = true;
    disturber.join();
    EXPECT_EQ(static_cast<std::size_t>(encoded), frames.size());
}

// A codec factory that holds the builds of one picture size inside the factory until the test
// lets them go; other sizes open at once. Every build opens the real encoder.
class GatedCodecFactory {
public:
    explicit GatedCodecFactory(int gatedWidth) : gatedWidth_(gatedWidth) { }

    HardwareH264Encoder::CodecFactory factory()
    {
        return [this](const H264EncoderSettings& settings) {
            if (settings.width == gatedWidth_) {
                entered_.set_value();
                release_.wait();
            }
            return LibavH264Encoder::open(settings);
        };
    }

    // True once a gated build is inside the factory.
    bool waitUntilEntered() { return enteredFuture_.wait_for(test::eventTimeout) == std::future_status::ready; }
    void release() { releasePromise_.set_value(); }

private:
    const int gatedWidth_;
    std::promise<void> entered_;
    std::future<void> enteredFuture_ = entered_.get_future();
    std::promise<void> releasePromise_;
    std::shared_future<void> release_ = releasePromise_.get_future().share();
};

// Whether `work`, run on another thread, finishes while a build is held; the build is let go
// either way, so a test that fails here never hangs.
bool finishesDuringBuild(GatedCodecFactory& gate, const std::function<void()>& work)
{
    auto running = std::async(std::launch::async, work);
    const bool finished = running.wait_for(test::eventTimeout) == std::future_status::ready;
    gate.release();
    running.wait();
    return finished;
}

// Whatever only reads or sets the encoder's state returns while a rebuild is inside the codec
// factory: no lock is held across the build.
TEST_F(EncoderTest, OperationsDoNotWaitForARebuild)
{
    GatedCodecFactory gate(64);
    encoder = HardwareH264Encoder::create(
        [this](EncodedVideoFrame frame) { frames.push_back(std::move(frame)); }, SystemClock::shared(), gate.factory());
    encoder->configure(32, 32, 1'500'000, 15);
    ASSERT_TRUE(encoder->hasSession());

    auto configuring = std::async(std::launch::async, [&] { encoder->configure(64, 48, 1'500'000, 15); });
    ASSERT_TRUE(gate.waitUntilEntered());
    bool hadSession = true;
    bool encodedMeanwhile = true;
    CaptureSize sizeMeanwhile;
    std::string nameMeanwhile = "unset";
    EXPECT_TRUE(finishesDuringBuild(gate, [&] {
        encoder->requestKeyframe();
        hadSession = encoder->hasSession();
        sizeMeanwhile = encoder->configuredSize();
        nameMeanwhile = encoder->encoderName();
        encodedMeanwhile = encoder->encode(*picture, 1);
    })) << "an operation waited for the codec build";
    configuring.wait();
    EXPECT_FALSE(hadSession) << "the old session is gone once the rebuild starts";
    EXPECT_EQ(sizeMeanwhile, (CaptureSize{64, 48}));
    EXPECT_EQ(nameMeanwhile, "");
    EXPECT_FALSE(encodedMeanwhile);

    EXPECT_TRUE(encoder->hasSession());
    EXPECT_TRUE(encodeOne(*picture).isKeyframe);
    EXPECT_FALSE(encodeOne(*picture).isKeyframe);
}

// A configure or invalidate made while an older configure is still building wins: the older
// build is dropped when it finishes.
TEST_F(EncoderTest, TheNewestConfigurationWinsOverABuildInProgress)
{
    const auto small = test::toI420(test::quadrantPicture(32, 32));
    struct Case {
        const char* name;
        std::function<void(HardwareH264Encoder&)> meanwhile;
        bool session;
    };
    const Case cases[] = {
        {"a newer configure", [](HardwareH264Encoder& e) { e.configure(32, 32, 1'000'000, 15); }, true},
        {"invalidate", [](HardwareH264Encoder& e) { e.invalidate(); }, false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        GatedCodecFactory gate(64);
        frames.clear();
        encoder = HardwareH264Encoder::create([this](EncodedVideoFrame frame) { frames.push_back(std::move(frame)); },
            SystemClock::shared(), gate.factory());
        auto configuring = std::async(std::launch::async, [&] { encoder->configure(64, 48, 1'500'000, 15); });
        ASSERT_TRUE(gate.waitUntilEntered());
        EXPECT_TRUE(finishesDuringBuild(gate, [&] { item.meanwhile(*encoder); }));
        configuring.wait();

        EXPECT_EQ(encoder->hasSession(), item.session);
        EXPECT_EQ(encoder->configuredSize(), item.session ? (CaptureSize{32, 32}) : (CaptureSize{64, 48}));
        EXPECT_FALSE(encoder->encode(*picture, 1)) << "the older build's session was not installed";
        EXPECT_EQ(encoder->encode(*small, 2), item.session);
        EXPECT_EQ(frames.size(), item.session ? 1U : 0U);
        if (!frames.empty()) {
            EXPECT_TRUE(frames.back().isKeyframe);
            EXPECT_EQ(frames.back().width, 32);
        }
    }
}

// A session that cannot be built: configure() reports nothing (as its interface says), the
// encoder stays silent, the reason is logged once however many pictures arrive, and the next
// configure tries again.
TEST_F(EncoderTest, ASessionThatCannotBeBuiltIsLoggedOnceAndRetriedAtTheNextConfigure)
{
    struct Case {
        const char* name;
        bool injectFailure; // else a size libx264 refuses
        CaptureSize failingSize;
        std::string reason; // a piece of the logged line
    };
    const Case cases[] = {
        {"the back end fails", true, {64, 48}, "synthetic: device busy"},
        {"libx264 refuses the size", false, {16, 20000}, "libx264 takes at most 16384 pixels a side"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        test::LogCapture logs;
        int opens = 0;
        frames.clear();
        encoder = HardwareH264Encoder::create([this](EncodedVideoFrame frame) { frames.push_back(std::move(frame)); },
            SystemClock::shared(),
            [&](const H264EncoderSettings& settings) {
                if (item.injectFailure && ++opens == 1) {
                    return H264EncoderOpening{nullptr, "synthetic: device busy"};
                }
                return LibavH264Encoder::open(settings);
            });
        encoder->configure(item.failingSize.width, item.failingSize.height, 1'500'000, 15);
        EXPECT_FALSE(encoder->hasSession());
        EXPECT_EQ(encoder->configuredSize(), item.failingSize);
        for (int i = 0; i < 5; ++i) {
            EXPECT_FALSE(encoder->encode(*picture, i));
        }
        EXPECT_TRUE(frames.empty());
        const auto lines = logs.lines();
        const auto saying = std::count_if(lines.begin(), lines.end(),
            [&](const std::string& line) { return line.find(item.reason) != std::string::npos; });
        EXPECT_EQ(saying, 1) << "the reason, once";
        EXPECT_TRUE(logs.contains({"zorvane[encoder] warning:", item.reason,
            std::to_string(item.failingSize.width) + "x" + std::to_string(item.failingSize.height)}));

        encoder->configure(64, 48, 1'500'000, 15);
        ASSERT_TRUE(encoder->hasSession()) << "tried again";
        pts = 100;
        EXPECT_TRUE(encodeOne(*picture).isKeyframe);
    }
}

// Only a device that is not there rules a hardware encoder out for good; a refusal of the
// settings or a failing driver is tried again at the next configuration.
TEST(HardwareEncoderProbe, OnlyAnAbsentDeviceRulesTheEncoderOut)
{
    const std::pair<int, HardwareOpenVerdict> cases[] = {
        {AVERROR(ENODEV), HardwareOpenVerdict::absent},
        {AVERROR(ENOENT), HardwareOpenVerdict::absent},
        {AVERROR(ENXIO), HardwareOpenVerdict::absent},
        {AVERROR_ENCODER_NOT_FOUND, HardwareOpenVerdict::absent},
        {AVERROR(EINVAL), HardwareOpenVerdict::retryLater}, // e.g. a size the device refuses
        {AVERROR(ENOSYS), HardwareOpenVerdict::retryLater}, // NVENC: a capability this size lacks
        {AVERROR(EPERM), HardwareOpenVerdict::retryLater},
        {AVERROR(EBUSY), HardwareOpenVerdict::retryLater},
        {AVERROR(ENOMEM), HardwareOpenVerdict::retryLater},
        {AVERROR(EIO), HardwareOpenVerdict::retryLater},
        {AVERROR_EXTERNAL, HardwareOpenVerdict::retryLater},
        {AVERROR_UNKNOWN, HardwareOpenVerdict::retryLater},
    };
    for (const auto& [code, verdict] : cases) {
        EXPECT_EQ(hardwareOpenVerdict(code), verdict) << code;
    }
}

// libav's error codes are often only "Generic error in an external library"; what it logged
// on the failing thread goes with them, without printing it, and only once.
TEST(LibavFailureText, CarriesWhatLibavLoggedOnThisThread)
{
    av::configureLogging();
    av::takeLastLoggedError();
    EXPECT_EQ(av::failureText(AVERROR(EINVAL)), "Invalid argument") << "nothing logged";
    av_log(nullptr, AV_LOG_ERROR, "picture size %dx%d is invalid\n", 7, 9);
    av_log(nullptr, AV_LOG_WARNING, "only a warning\n");
    EXPECT_EQ(av::failureText(AVERROR_EXTERNAL), "Generic error in an external library (picture size 7x9 is invalid)");
    EXPECT_EQ(av::failureText(AVERROR_EXTERNAL), "Generic error in an external library") << "taken once";
    std::thread([] { av_log(nullptr, AV_LOG_ERROR, "on another thread\n"); }).join();
    EXPECT_EQ(av::takeLastLoggedError(), "");
}

// Source picture -> I420 -> H.264 -> decoder -> BGRA: the colours come back, in a keyframe
// and in the P-frame after it. Both ends must use the same matrix and range.
TEST(VideoRoundTrip, ColoursSurviveEncodingAndDecoding)
{
    const VideoImage source = test::quadrantPicture(128, 96);
    std::vector<EncodedVideoFrame> frames;
    auto encoder = HardwareH264Encoder::create([&](EncodedVideoFrame frame) { frames.push_back(std::move(frame)); });
    encoder->configure(128, 96, 1'500'000, 15);
    const auto picture = test::toI420(source);
    ASSERT_TRUE(encoder->encode(*picture, 0));
    ASSERT_TRUE(encoder->encode(*picture, 66));
    ASSERT_EQ(frames.size(), 2U);
    ASSERT_TRUE(frames[0].isKeyframe);
    ASSERT_FALSE(frames[1].isKeyframe);

    H264StreamDecoder decoder;
    for (const auto& frame : frames) {
        SCOPED_TRACE(frame.isKeyframe ? "keyframe" : "P-frame");
        const auto images = decoder.decode(frame.payload);
        ASSERT_EQ(images.size(), 1U);
        ASSERT_EQ(images[0].width, 128);
        ASSERT_EQ(images[0].height, 96);
        for (int quadrant = 0; quadrant < 4; ++quadrant) {
            const auto [x, y] = quadrantCentre(128, 96, quadrant);
            const test::Rgb got = pixelAt(images[0], x, y);
            const test::Rgb want = quadrantColours.at(static_cast<std::size_t>(quadrant));
            EXPECT_LE(channelDistance(got, want), colourTolerance) << describe(got) << " for " << describe(want);
        }
    }
}

class DecoderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto encoder
            = HardwareH264Encoder::create([this](EncodedVideoFrame frame) { frames.push_back(std::move(frame)); });
        encoder->configure(64, 48, 1'500'000, 15);
        const auto picture = test::toI420(test::quadrantPicture(64, 48));
        ASSERT_TRUE(encoder->encode(*picture, 0));
        ASSERT_TRUE(encoder->encode(*picture, 66));
        ASSERT_TRUE(encoder->encode(*picture, 133));
        encoder->requestKeyframe();
        ASSERT_TRUE(encoder->encode(*picture, 200));
        ASSERT_EQ(frames.size(), 4U);
        ASSERT_TRUE(frames[3].isKeyframe);
    }
    std::vector<EncodedVideoFrame> frames; // key, P, P, key
};

TEST_F(DecoderTest, DropsPFramesUntilParameterSetsAndAnIdrArrive)
{
    H264StreamDecoder decoder;
    EXPECT_TRUE(decoder.decode(frames[1].payload).empty()) << "P-frame before any parameter set";
    EXPECT_FALSE(decoder.hasSession());
    EXPECT_EQ(decoder.decode(frames[0].payload).size(), 1U);
    EXPECT_EQ(decoder.decode(frames[1].payload).size(), 1U);
    EXPECT_EQ(decoder.decode(frames[3].payload).size(), 1U) << "a second keyframe with the same parameter sets";
    EXPECT_TRUE(decoder.hasSession());
}

TEST_F(DecoderTest, SurvivesGarbageAndKeepsDecodingAfterIt)
{
    H264StreamDecoder decoder;
    const Bytes garbage[] = {
        {},
        {0, 0, 0, 1},
        {0, 0, 0, 1, 0x67, 0xFF, 0xFF, 0, 0, 0, 1, 0x68, 0xFF, 0, 0, 1, 0x65, 0x01, 0x02}, // broken sets and slice
        {0, 0, 1, 0x41, 0x9A, 0x00, 0x00, 0x00},
        Bytes(frames[0].payload.begin(),
            frames[0].payload.begin() + static_cast<std::ptrdiff_t>(frames[0].payload.size() / 2)),
    };
    for (const auto& bytes : garbage) {
        decoder.decode(bytes);
    }
    EXPECT_EQ(decoder.decode(frames[3].payload).size(), 1U) << "the next keyframe recovers";
}

TEST_F(DecoderTest, AsyncDecoderDeliversImagesAndForgetsTheStreamOnInvalidate)
{
    test::EventQueue<std::shared_ptr<const VideoImage>> images;
    auto decoder
        = HardwareVideoDecoder::create([&](std::shared_ptr<const VideoImage> image) { images.push(std::move(image)); });
    const VideoFrameHeader h264{.codec = VideoCodecType::h264AnnexB};
    const auto settle = [&] {
        std::promise<void> done;
        decoder->afterQueuedFrames([&] { done.set_value(); });
        done.get_future().wait();
    };

    decoder->decode(h264, frames[0].payload);
    const auto first = images.pop();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)->width, 64);

    decoder->invalidate();
    decoder->decode(h264, frames[1].payload);
    decoder->decode(h264, frames[2].payload);
    settle();
    EXPECT_EQ(images.size(), 0U) << "P-frames after invalidate are dropped";
    decoder->decode(h264, frames[3].payload);
    EXPECT_TRUE(images.pop().has_value()) << "the next keyframe decodes";

    const auto jpeg = JPEGFrameCodec::encode(test::quadrantPicture(40, 30).view(), 0.84);
    ASSERT_TRUE(jpeg.has_value());
    decoder->decode(VideoFrameHeader{.codec = VideoCodecType::jpeg, .isKeyframe = true}, *jpeg);
    const auto picture = images.pop();
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ((*picture)->width, 40);
    EXPECT_EQ((*picture)->height, 30);
}

// invalidate() from another thread while frames are being decoded: the decoding context in
// use is never pulled from under a picture (AddressSanitizer watches), and the stream
// recovers at the next keyframe.
TEST_F(DecoderTest, InvalidateDuringDecodingIsSafe)
{
    test::EventQueue<std::shared_ptr<const VideoImage>> images;
    auto decoder
        = HardwareVideoDecoder::create([&](std::shared_ptr<const VideoImage> image) { images.push(std::move(image)); });
    const VideoFrameHeader h264{.codec = VideoCodecType::h264AnnexB};
    std::atomic<bool> done{false};
    std::thread invalidator([&] {
        while (!done) {
            decoder->invalidate();
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 40; ++round) {
        for (const auto& frame : frames) {
            decoder->decode(h264, frame.payload);
        }
    }
    std::promise<void> drained;
    decoder->afterQueuedFrames([&] { drained.set_value(); });
    drained.get_future().wait();
    done = true;
    invalidator.join();
    while (images.pop(std::chrono::milliseconds(0))) { }
    decoder->invalidate();
    decoder->decode(h264, frames[1].payload);
    decoder->decode(h264, frames[0].payload);
    const auto recovered = images.pop();
    ASSERT_TRUE(recovered.has_value());
    EXPECT_EQ((*recovered)->width, 64);
    std::promise<void> settled;
    decoder->afterQueuedFrames([&] { settled.set_value(); });
    settled.get_future().wait();
    EXPECT_EQ(images.size(), 0U) << "the P-frame before the keyframe was dropped";
}

// Holds the decoding queue until released, so that frames pile up behind it.
class QueueGate {
public:
    explicit QueueGate(HardwareVideoDecoder& decoder)
    {
        decoder.afterQueuedFrames([opened = opened_.get_future().share()] { opened.wait(); });
    }
    ~QueueGate() { open(); }
    void open()
    {
        if (!isOpen_) {
            isOpen_ = true;
            opened_.set_value();
        }
    }

private:
    std::promise<void> opened_;
    bool isOpen_ = false;
};

void settle(HardwareVideoDecoder& decoder)
{
    std::promise<void> done;
    decoder.afterQueuedFrames([&] { done.set_value(); });
    done.get_future().wait();
}

std::vector<std::shared_ptr<const VideoImage>> drain(test::EventQueue<std::shared_ptr<const VideoImage>>& images)
{
    std::vector<std::shared_ptr<const VideoImage>> out;
    while (auto image = images.pop(std::chrono::milliseconds(0))) {
        out.push_back(std::move(*image));
    }
    return out;
}

// While a picture takes long to decode, every frame arriving meanwhile is still decoded,
// in order (a viewer keeps the newest picture). Only a decoder that falls more than
// maxPendingFrames behind lets what waits go, keeping the newest.
TEST(HardwareVideoDecoderQueue, DecodesEveryFrameWhileBehindAndLetsTheBacklogGoOnlyBeyondItsBound)
{
    test::EventQueue<std::shared_ptr<const VideoImage>> images;
    int keyframeRequests = 0;
    auto decoder = HardwareVideoDecoder::create(
        [&](std::shared_ptr<const VideoImage> image) { images.push(std::move(image)); }, [&] { ++keyframeRequests; });
    const VideoFrameHeader jpegHeader{.codec = VideoCodecType::jpeg, .isKeyframe = true};
    const auto sendJpegs = [&](int count) {
        QueueGate gate(*decoder);
        for (int i = 0; i < count; ++i) {
            decoder->decode(jpegHeader, *JPEGFrameCodec::encode(test::quadrantPicture(16 + 2 * i, 16).view(), 0.5));
        }
    };
    constexpr int bound = static_cast<int>(HardwareVideoDecoder::maxPendingFrames);
    sendJpegs(bound);
    settle(*decoder);
    const auto decoded = drain(images);
    ASSERT_EQ(decoded.size(), HardwareVideoDecoder::maxPendingFrames);
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_EQ(decoded[i]->width, 16 + 2 * static_cast<int>(i)) << "every frame, in order";
    }
    sendJpegs(bound + 1);
    settle(*decoder);
    const auto newest = drain(images);
    ASSERT_EQ(newest.size(), 1U);
    EXPECT_EQ(newest[0]->width, 16 + 2 * bound) << "the newest stays";
    EXPECT_EQ(keyframeRequests, 0) << "a skipped JPEG frame needs nothing";
}

// An H.264 decoder too far behind drops its backlog, asks for a keyframe once instead of
// waiting for the next scheduled one, decodes no P-frame without its reference, and
// resumes at the keyframe. A keyframe arriving as the backlog goes ends the gap by itself.
TEST(HardwareVideoDecoderQueue, H264BacklogBeyondItsBoundAsksForOneKeyframeAndResumesThere)
{
    std::vector<EncodedVideoFrame> frames;
    auto encoder = HardwareH264Encoder::create([&](EncodedVideoFrame frame) { frames.push_back(std::move(frame)); });
    encoder->configure(64, 48, 1'500'000, 15);
    const auto picture = test::toI420(test::quadrantPicture(64, 48));
    constexpr int predicted = static_cast<int>(HardwareVideoDecoder::maxPendingFrames) + 3;
    for (int i = 0; i <= predicted; ++i) {
        ASSERT_TRUE(encoder->encode(*picture, i * 66));
    }
    encoder->requestKeyframe();
    ASSERT_TRUE(encoder->encode(*picture, 10'000));
    ASSERT_TRUE(encoder->encode(*picture, 10'066));
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(predicted) + 3);
    ASSERT_TRUE(frames[0].isKeyframe);
    const auto keyframe = static_cast<std::size_t>(predicted) + 1;
    ASSERT_TRUE(frames[keyframe].isKeyframe);

    test::EventQueue<std::shared_ptr<const VideoImage>> images;
    std::atomic<int> keyframeRequests{0};
    auto decoder = HardwareVideoDecoder::create(
        [&](std::shared_ptr<const VideoImage> image) { images.push(std::move(image)); }, [&] { ++keyframeRequests; });
    const auto send = [&](const EncodedVideoFrame& frame) {
        decoder->decode(
            VideoFrameHeader{.codec = VideoCodecType::h264AnnexB, .isKeyframe = frame.isKeyframe}, frame.payload);
    };
    send(frames[0]);
    send(frames[1]);
    settle(*decoder);
    ASSERT_EQ(drain(images).size(), 2U) << "the stream runs";
    {
        QueueGate gate(*decoder);
        for (int i = 2; i <= predicted; ++i) {
            send(frames[static_cast<std::size_t>(i)]);
        }
        EXPECT_EQ(keyframeRequests, 1) << "asked at once, and once for the whole gap";
    }
    settle(*decoder);
    EXPECT_TRUE(drain(images).empty()) << "no P-frame decoded without its reference";

    send(frames[keyframe]);
    send(frames[keyframe + 1]);
    settle(*decoder);
    EXPECT_EQ(drain(images).size(), 2U) << "the keyframe and the P-frame after it";
    EXPECT_EQ(keyframeRequests, 1);

    {
        QueueGate gate(*decoder);
        for (int i = 1; i <= static_cast<int>(HardwareVideoDecoder::maxPendingFrames); ++i) {
            send(frames[static_cast<std::size_t>(i)]);
        }
        send(frames[keyframe]);
        send(frames[keyframe + 1]);
    }
    settle(*decoder);
    EXPECT_EQ(drain(images).size(), 2U) << "only the keyframe and the P-frame after it";
    EXPECT_EQ(keyframeRequests, 1);
}

// After a stall, the frames the host had in flight are decoded but not shown; pictures show
// again from a keyframe captured after the stall (or, failing that, after a while).
TEST(StalePictureFilter, HidesPicturesOlderThanTheRecoveryOfAStalledStream)
{
    using std::chrono::milliseconds;
    StalePictureFilter filter;
    const MonotonicTime start{};
    struct Case {
        int arrivalMs;
        int capturedMs; // host time
        bool key;
        bool shown;
    };
    const Case cases[] = {
        {0, 10'000, true, true}, {33, 10'033, false, true}, {1'533, 11'533, false, true}, // slow, not stalled
        {1'566, 11'566, false, true}, {6'600, 11'600, false, false}, // in flight before the stall
        {6'610, 11'633, true, false}, // a keyframe, but from before the stall
        {6'650, 16'500, false, false}, // fresh, but it needs its keyframe first
        {6'700, 16'560, true, true}, // the present screen
        {6'733, 16'593, false, true}, {9'800, 16'626, false, false}, // another stall, and no fresh keyframe comes
        {9'833, 16'659, false, false}, {11'800, 16'700, false, true}, // shown again after a while all the same
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(index++);
        const VideoFrameHeader header{.isKeyframe = c.key, .timestampMs = static_cast<std::uint64_t>(c.capturedMs)};
        EXPECT_EQ(filter.admit(start + milliseconds(c.arrivalMs), header), c.shown);
    }
}

// The first failure says why (libavcodec's or TurboJPEG's reason), once: a stream of broken
// frames does not flood the log. After a decoded picture, a new failure is news again.
TEST_F(DecoderTest, SaysWhyDecodingFailsOnceNotPerFrame)
{
    test::LogCapture log(LogLevel::warning);
    test::EventQueue<std::shared_ptr<const VideoImage>> images;
    auto decoder
        = HardwareVideoDecoder::create([&](std::shared_ptr<const VideoImage> image) { images.push(std::move(image)); });
    const auto decoderLines = [&] {
        std::vector<std::string> found;
        for (const auto& line : log.lines()) {
            if (line.find("[decoder]") != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    };

    const VideoFrameHeader h264{.codec = VideoCodecType::h264AnnexB};
    const Bytes brokenSlice{0, 0, 1, 0x41, 0x9A, 0x00, 0x00, 0x00};
    decoder->decode(VideoFrameHeader{.codec = VideoCodecType::h264AnnexB, .isKeyframe = true}, frames[0].payload);
    for (int i = 0; i < 3; ++i) {
        decoder->decode(h264, brokenSlice);
    }
    settle(*decoder);
    auto lines = decoderLines();
    ASSERT_EQ(lines.size(), 1U) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("H.264 frame not decoded: Invalid data found when processing input"), std::string::npos)
        << lines[0];
    decoder->decode(VideoFrameHeader{.codec = VideoCodecType::h264AnnexB, .isKeyframe = true}, frames[3].payload);
    decoder->decode(h264, brokenSlice);
    settle(*decoder);
    EXPECT_EQ(decoderLines().size(), 2U);
    EXPECT_EQ(drain(images).size(), 2U);

    const VideoFrameHeader jpegHeader{.codec = VideoCodecType::jpeg, .isKeyframe = true};
    const Bytes brokenJpeg{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x03};
    std::string reason;
    ASSERT_FALSE(JPEGFrameCodec::decode(brokenJpeg, &reason).has_value());
    ASSERT_FALSE(reason.empty());
    for (int i = 0; i < 3; ++i) {
        decoder->decode(jpegHeader, brokenJpeg);
    }
    settle(*decoder);
    lines = decoderLines();
    ASSERT_EQ(lines.size(), 3U) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[2].find("JPEG frame not decoded: " + reason), std::string::npos) << lines[2];
    decoder->decode(jpegHeader, *JPEGFrameCodec::encode(test::quadrantPicture(16, 16).view(), 0.5));
    decoder->decode(jpegHeader, brokenJpeg);
    settle(*decoder);
    EXPECT_EQ(decoderLines().size(), 4U);
    EXPECT_EQ(drain(images).size(), 1U);
}

TEST(JPEGFrameCodecTest, EncodesAndDecodesWithColoursKept)
{
    const VideoImage source = test::quadrantPicture(80, 60);
    const auto jpeg = JPEGFrameCodec::encode(source.view(), 0.84);
    ASSERT_TRUE(jpeg.has_value());
    ASSERT_GE(jpeg->size(), 2U);
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);
    const auto image = JPEGFrameCodec::decode(*jpeg);
    ASSERT_TRUE(image.has_value());
    ASSERT_EQ(image->width, 80);
    ASSERT_EQ(image->height, 60);
    for (int quadrant = 0; quadrant < 4; ++quadrant) {
        const auto [x, y] = quadrantCentre(80, 60, quadrant);
        EXPECT_LE(channelDistance(pixelAt(*image, x, y), quadrantColours.at(static_cast<std::size_t>(quadrant))),
            colourTolerance);
    }
    const auto low = JPEGFrameCodec::encode(source.view(), 0.3);
    ASSERT_TRUE(low.has_value());
    EXPECT_LT(low->size(), jpeg->size());
}

// A tiny file can claim a picture of 65,000 x 65,000; the size is refused before 17 GB are
// allocated for it.
TEST(JPEGFrameCodecTest, RefusesOversizedAndBrokenFiles)
{
    auto jpeg = *JPEGFrameCodec::encode(test::quadrantPicture(16, 16).view(), 0.5);
    const Bytes startOfFrame{0xFF, 0xC0};
    const auto sof = std::search(jpeg.begin(), jpeg.end(), startOfFrame.begin(), startOfFrame.end());
    ASSERT_NE(sof, jpeg.end());
    const auto at = static_cast<std::size_t>(sof - jpeg.begin());
    for (const std::size_t field : {at + 5, at + 7}) { // height, then width
        jpeg[field] = 0xFD;
        jpeg[field + 1] = 0xE8;
    }
    EXPECT_FALSE(JPEGFrameCodec::decode(jpeg).has_value());
    EXPECT_FALSE(JPEGFrameCodec::decode(Bytes{0xFF, 0xD8, 0xFF}).has_value());
    EXPECT_FALSE(JPEGFrameCodec::decode(Bytes{}).has_value());
    EXPECT_FALSE(JPEGFrameCodec::encode(BgrxView{}, 0.5).has_value());
}

// A real small progressive JPEG whose first scan is repeated: each scan costs a pass over the
// whole picture, so thousands of them in a small file would keep the decoder busy for
// seconds. Such a file is refused; an ordinary progressive file still decodes.
Bytes progressiveJpeg(int width, int height)
{
    const VideoImage picture = test::quadrantPicture(width, height);
    const std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitCompress(), tjDestroy);
    unsigned char* raw = nullptr;
    unsigned long size = 0;
    const int status = tjCompress2(handle.get(), picture.pixels.data(), width, static_cast<int>(picture.stride()),
        height, TJPF_BGRX, &raw, &size, TJSAMP_420, 80, TJFLAG_PROGRESSIVE);
    const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(raw, tjFree);
    return status == 0 ? Bytes(raw, raw + size) : Bytes{};
}

// The file with its first scan (header and entropy-coded data) repeated `extra` more times.
Bytes withRepeatedFirstScan(const Bytes& jpeg, int extra)
{
    const Bytes startOfScan{0xFF, 0xDA};
    const auto scan = std::search(jpeg.begin(), jpeg.end(), startOfScan.begin(), startOfScan.end());
    auto end = scan + 2;
    while (end + 1 < jpeg.end() && !(end[0] == 0xFF && end[1] != 0x00 && (end[1] < 0xD0 || end[1] > 0xD7))) {
        ++end;
    }
    Bytes out(jpeg.begin(), end);
    for (int i = 0; i < extra; ++i) {
        out.insert(out.end(), scan, end);
    }
    out.insert(out.end(), end, jpeg.end());
    return out;
}

TEST(JPEGFrameCodecTest, RefusesProgressiveFilesWithTooManyScans)
{
    const Bytes progressive = progressiveJpeg(48, 32);
    ASSERT_FALSE(progressive.empty());
    struct Case {
        const char* name;
        int extraScans;
        bool decodes;
    };
    const Case cases[] = {
        {"as encoded", 0, true},
        {"a few more scans", 20, true},
        {"just past the limit", turbojpeg::maxJpegScans, false},
        {"thousands of scans", 2000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string whyNot;
        const auto image = JPEGFrameCodec::decode(withRepeatedFirstScan(progressive, c.extraScans), &whyNot);
        EXPECT_EQ(image.has_value(), c.decodes) << whyNot;
        if (c.decodes && image) {
            EXPECT_EQ(image->width, 48);
        } else if (!c.decodes) {
            EXPECT_NE(whyNot.find("scans"), std::string::npos) << whyNot;
        }
    }
}

} // namespace
} // namespace zr
