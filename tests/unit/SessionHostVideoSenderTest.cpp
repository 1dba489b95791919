/*
 * These tests drive HostVideoSender through a transport that stores frames and completions instead
 * of sending them, so the test decides when a frame counts as gone. Each table row performs one
 * step and then checks the sender's state, which makes the rows dependent on those before them.
 * The first test follows the in-flight count and opens the stored packets with the controller's
 * cipher. The second moves a fake clock to check when keyframe requests are admitted and when a
 * stall is reported as ended. The last covers header limits and a cipher that throws while
 * sealing.
 */
#include <gtest/gtest.h>

#include <deque>

#include "Session/HostVideoSender.h"
#include "support/SealedLink.h"

namespace zr {
namespace {

// A transport that keeps every frame and its completion until the test completes it.
class HoldingTransport final : public SessionTransport {
public:
    void setOnStateChange(ConnectionStateHandler) override { }
    void start() override { }
    void setMaxIncomingFrameBytes(std::size_t) override { }
    void setSendBudget(std::uint64_t) override { }
    std::uint64_t queuedSendBytes() const override { return 0; }
    void closeNow() override { }
    bool isClosed() const override { return false; }
    void setOnFrame(FrameHandler) override { }
    FrameHandler onFrame() const override { return nullptr; }
    void setOnClose(CloseHandler) override { }
    CloseHandler onClose() const override { return nullptr; }
    TransportStats stats() const override { return {}; }
    // Storing the completion uncalled is what keeps a frame in flight from the sender's point of
    // view. Both containers are filled in call order, so the first completion belongs to the
    // oldest unfinished frame.
    void send(WireFrameKind kind, Bytes payload, SendCompletion completion) override
    {
        frames.push_back({kind, std::move(payload)});
        completions.push_back(std::move(completion));
    }
    void close(std::optional<Error>) override { }
    // There must be a held completion, since front() on an empty deque is undefined. The
    // completion leaves the deque before it runs, so one that sends another frame finds the queue
    // already up to date. Passing nullopt reports success.
    void completeOldest()
    {
        auto completion = std::move(completions.front());
        completions.pop_front();
        if (completion) {
            completion(std::nullopt);
        }
    }

    // Completing a frame does not remove it from here, so the whole send history can still be
    // opened at the end of a test.
    std::vector<std::pair<WireFrameKind, Bytes>> frames;
    std::deque<SendCompletion> completions;

protected:
    // Despite the name it calls back at once, on the caller's thread, so these tests need no queue
    // or waiting.
    void completeLater(SendCompletion completion, Error error) override { completion(error); }
};

// Both directions throw, which lets a test reach the sender's sealing failure path without
// damaging a real key or packet.
class FailingCipher final : public SessionCipherProtocol {
public:
    const std::string& sasCode() const override { return sas_; }
    const Bytes& transcriptHash() const override { return hash_; }
    Bytes seal(SessionPayloadKind, ByteView) override { throw CryptoError::keyDerivationFailed(); }
    OpenedPayload open(ByteView) override { throw CryptoError::decryptionFailed(); }

private:
    std::string sas_;
    Bytes hash_;
};

// The payload and timestamp are the same whatever the arguments, so a received payload can be
// compared with that of any frame built here.
EncodedVideoFrame frame(bool key, int width = 640, int height = 360)
{
    EncodedVideoFrame value;
    value.isKeyframe = key;
    value.width = width;
    value.height = height;
    value.timestampMs = 1'700'000'000'000;
    value.payload = Bytes{0, 0, 0, 1, 0x65};
    return value;
}

// Every frame handed over is sent, keyframes beyond the limit too: later frames refer to
// each one. Room for another ordinary frame counts the frames still in the pipeline.
TEST(SessionHostVideoSender, SendsEveryFrameAndSaysWhenThereIsRoomForAnOrdinaryOne)
{
    auto [controllerCipher, hostCipher] = test::sessionCipherPair();
    auto sender = HostVideoSender::create();
    HoldingTransport transport;
    Mutex sendLock;
    enum class Step { ordinary, key, complete };
    struct Case {
        Step step;
        int inFlightAfter;
        bool room; // for an ordinary frame, nothing in the pipeline
        bool roomWithOneInPipeline;
    };
    // The rows bear out a limit of two for ordinary frames. With one in flight, hasRoom() holds
    // because 1 + 0 is below 2, while hasRoom(1) does not because 1 + 1 reaches it. The key row is
    // still sent at two in flight and raises the count to three, so two completions must follow
    // before there is room again.
    const Case cases[] = {
        {Step::ordinary, 1, true, false}, {Step::ordinary, 2, false, false}, {Step::key, 3, false, false},
        {Step::complete, 2, false, false}, {Step::complete, 1, true, false}, {Step::complete, 0, true, true},
        {Step::complete, 0, true, true}, // never below zero
    };
    int index = 0;
    int sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(index++);
        if (c.step == Step::complete) {
            // Three frames are sent but the table has four complete steps, so the last one finds
            // the deque empty and must not touch it.
            if (!transport.completions.empty()) {
                transport.completeOldest();
            }
        } else {
            EXPECT_EQ(sender->send(frame(c.step == Step::key), transport, *hostCipher, sendLock),
                HostVideoSender::Outcome::sent);
            ++sent;
        }
        EXPECT_EQ(sender->inFlight(), c.inFlightAfter);
        EXPECT_EQ(sender->hasRoom(), c.room);
        EXPECT_EQ(sender->hasRoom(1), c.roomWithOneInPipeline);
    }
    sender->reset();
    EXPECT_EQ(sender->inFlight(), 0);

    // What was sent opens in order on the controller, with consecutive sequence numbers.
    std::uint32_t expected = 1;
    // Packets are opened in the order they were sealed, and the header sequence has to run 1, 2, 3
    // over ordinary frames and the keyframe alike.
    for (const auto& [kind, packet] : transport.frames) {
        EXPECT_EQ(kind, WireFrameKind::encryptedPacket);
        const auto opened = controllerCipher->open(packet);
        EXPECT_EQ(opened.kind, SessionPayloadKind::videoFrame);
        const auto header = VideoFrameHeader::decode(opened.payload);
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(header->sequence, expected++);
        // The encoded bytes follow the fixed-size header directly. Comparing with an ordinary
        // frame also suits the keyframe, as both carry the same payload.
        EXPECT_EQ(
            Bytes(opened.payload.begin() + VideoFrameHeader::byteSize, opened.payload.end()), frame(false).payload);
    }
    EXPECT_EQ(transport.frames.size(), static_cast<std::size_t>(sent));
}

// Requests after a loss come in bursts: one keyframe per frame interval, and none while a
// keyframe is still in flight. Frames that leave after a stall ask for the present screen.
TEST(SessionHostVideoSender, KeyframeRequestsAreCoalescedAndAStallEndAsksForThePresentScreen)
{
    auto [controllerCipher, hostCipher] = test::sessionCipherPair();
    // Time moves only in the wait steps, so the intervals below are exact and do not depend on the
    // speed of the machine.
    auto clock = std::make_shared<FakeClock>();
    auto sender = HostVideoSender::create(clock);
    HoldingTransport transport;
    Mutex sendLock;
    int stallEnds = 0;
    sender->setOnStallEnded([&] { ++stallEnds; });
    // With 33 ms, the request 5 ms after the first is refused and the one at 45 ms is admitted.
    constexpr Duration interval = std::chrono::milliseconds(33);
    using std::chrono::milliseconds;

    enum class Step { request, wait, sendKey, sendOrdinary, complete };
    struct Case {
        Step step;
        Duration by; // for wait
        bool admitted; // for request
        int stallEndsAfter;
    };
    // The keyframe sent at 45 ms is still in flight at 245 ms, so that request is refused although
    // the interval has long passed; once it completes, a request is admitted at the same clock
    // time. The two ordinary frames then finish after gaps of 1000 ms and 1600 ms, and only the
    // second gap counts as a stall. Each complete row needs an earlier send row whose frame is
    // unfinished.
    const Case cases[] = {
        {Step::request, {}, true, 0},
        {Step::wait, milliseconds(5), false, 0},
        {Step::request, {}, false, 0}, // the same burst
        {Step::wait, milliseconds(40), false, 0},
        {Step::request, {}, true, 0},
        {Step::sendKey, {}, false, 0},
        {Step::wait, milliseconds(200), false, 0},
        {Step::request, {}, false, 0}, // the keyframe in flight answers it
        {Step::complete, {}, false, 0},
        {Step::request, {}, true, 0},
        {Step::sendOrdinary, {}, false, 0},
        {Step::sendOrdinary, {}, false, 0},
        {Step::wait, milliseconds(1000), false, 0},
        {Step::complete, {}, false, 0}, // slow, not stalled
        {Step::wait, milliseconds(1600), false, 0},
        {Step::complete, {}, false, 1}, // nothing left for 1.6 s: a stall ended
        {Step::sendOrdinary, {}, false, 1},
        {Step::wait, milliseconds(100), false, 1},
        {Step::complete, {}, false, 1},
        {Step::wait, milliseconds(5000), false, 1}, // idle: nothing in flight is no stall
        {Step::sendOrdinary, {}, false, 1},
        {Step::complete, {}, false, 1},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(index++);
        switch (c.step) {
        case Step::request:
            EXPECT_EQ(sender->admitKeyframeRequest(interval), c.admitted);
            break;
        case Step::wait:
            clock->advance(c.by);
            break;
        case Step::sendKey:
        case Step::sendOrdinary:
            sender->send(frame(c.step == Step::sendKey), transport, *hostCipher, sendLock);
            break;
        case Step::complete:
            transport.completeOldest();
            break;
        }
        // Checked straight after each step, so the callback has to run during the completion that
        // ends the stall, not at the next send or wait.
        EXPECT_EQ(stallEnds, c.stallEndsAfter);
    }
}

// Header dimensions are 16 bits wide and must be clamped, not truncated: a plain cast would turn
// 70,000 into 4,464, 65,536 into 0 and -4 into 65,532. The second half checks that a frame whose
// sealing throws is reported as an outcome, reaches no transport and leaves nothing in flight.
// Otherwise no completion would ever come to lower the count.
TEST(SessionHostVideoSender, HeaderCapsDimensionsAndFreesTheSlotOfAFrameThatFailsToSeal)
{
    struct Case {
        int width;
        int height;
        std::uint16_t headerWidth;
        std::uint16_t headerHeight;
    };
    for (const auto& c : {Case{70'000, 1080, 65'535, 1080}, Case{1920, 65'536, 1920, 65'535}, Case{-4, 16, 0, 16}}) {
        const auto header = HostVideoSender::headerFor(frame(true, c.width, c.height), 7);
        EXPECT_EQ(header.width, c.headerWidth);
        EXPECT_EQ(header.height, c.headerHeight);
        EXPECT_EQ(header.sequence, 7U);
        EXPECT_TRUE(header.isKeyframe);
    }
    auto sender = HostVideoSender::create();
    HoldingTransport transport;
    FailingCipher cipher;
    Mutex sendLock;
    EXPECT_EQ(sender->send(frame(false), transport, cipher, sendLock), HostVideoSender::Outcome::sealFailed);
    EXPECT_EQ(sender->inFlight(), 0);
    EXPECT_TRUE(transport.frames.empty());
}

} // namespace
} // namespace zr
