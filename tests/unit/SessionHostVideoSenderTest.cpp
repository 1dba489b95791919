#include <gtest/gtest.h>

#include <deque>

#include "Session/HostVideoSender.h"
#include "support/SealedLink.h"

namespace zr {
namespace {

// A transport that keeps every frame and its completion until the test completes it.
class HoldingTransport final : public SessionTransport {
public:
    void setOnFrame(FrameHandler) override { }
    FrameHandler onFrame() const override { return nullptr; }
    void setOnClose(CloseHandler) override { }
    CloseHandler onClose() const override { return nullptr; }
    TransportStats stats() const override { return {}; }
    void send(WireFrameKind kind, Bytes payload, SendCompletion completion) override
    {
        frames.push_back({kind, std::move(payload)});
        completions.push_back(std::move(completion));
    }
    void close(std::optional<Error>) override { }
    void completeOldest()
    {
        auto completion = std::move(completions.front());
        completions.pop_front();
        if (completion) {
            completion(std::nullopt);
        }
    }

    std::vector<std::pair<WireFrameKind, Bytes>> frames;
    std::deque<SendCompletion> completions;

protected:
    void completeLater(SendCompletion completion, Error error) override { completion(error); }
};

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

TEST(SessionHostVideoSender, FlowControlDropsOrdinaryFramesButNeverKeyframes)
{
    auto [controllerCipher, hostCipher] = test::sessionCipherPair();
    auto sender = HostVideoSender::create();
    HoldingTransport transport;
    std::mutex sendLock;
    using Outcome = HostVideoSender::Outcome;
    enum class Step { ordinary, key, complete };
    struct Case {
        Step step;
        Outcome outcome; // for sends
        int inFlightAfter;
    };
    const Case cases[] = {
        {Step::ordinary, Outcome::sent, 1}, {Step::ordinary, Outcome::sent, 2}, {Step::ordinary, Outcome::dropped, 2},
        {Step::key, Outcome::sent, 3}, {Step::ordinary, Outcome::dropped, 3}, {Step::complete, Outcome::sent, 2},
        {Step::ordinary, Outcome::dropped, 2}, {Step::complete, Outcome::sent, 1}, {Step::ordinary, Outcome::sent, 2},
        {Step::complete, Outcome::sent, 1}, {Step::complete, Outcome::sent, 0},
        {Step::complete, Outcome::sent, 0}, // never below zero
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(index++);
        if (c.step == Step::complete) {
            if (!transport.completions.empty()) {
                transport.completeOldest();
            }
        } else {
            EXPECT_EQ(sender->send(frame(c.step == Step::key), transport, *hostCipher, sendLock), c.outcome);
        }
        EXPECT_EQ(sender->inFlight(), c.inFlightAfter);
    }
    // A stray completion after everything finished keeps the count at zero.
    sender->reset();
    EXPECT_EQ(sender->inFlight(), 0);

    // What was sent opens in order on the controller, with consecutive sequence numbers.
    std::uint32_t expected = 1;
    for (const auto& [kind, packet] : transport.frames) {
        EXPECT_EQ(kind, WireFrameKind::encryptedPacket);
        const auto opened = controllerCipher->open(packet);
        EXPECT_EQ(opened.kind, SessionPayloadKind::videoFrame);
        const auto header = VideoFrameHeader::decode(opened.payload);
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(header->sequence, expected++);
        EXPECT_EQ(
            Bytes(opened.payload.begin() + VideoFrameHeader::byteSize, opened.payload.end()), frame(false).payload);
    }
    EXPECT_EQ(transport.frames.size(), 4U);
}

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
    std::mutex sendLock;
    EXPECT_EQ(sender->send(frame(false), transport, cipher, sendLock), HostVideoSender::Outcome::sealFailed);
    EXPECT_EQ(sender->inFlight(), 0);
    EXPECT_TRUE(transport.frames.empty());
}

} // namespace
} // namespace zr
