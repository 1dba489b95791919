/*
 * Checks the byte format of frames, a kind byte and a four-byte big-endian length before the
 * payload, and the reader that cuts a byte stream into them. Bytes go into feed(), which calls the
 * sink once for each finished frame and returns a status; what is unfinished stays in the reader
 * until the next feed(). The tests vary how the stream is cut, what the header claims and what the
 * sink answers.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "Network/FrameReader.h"
#include "Network/SessionTransport.h"
#include "support/TransportChecks.h"

namespace zr {
namespace {

struct ReadFrame {
    WireFrameKind kind;
    Bytes payload;
    bool operator==(const ReadFrame&) const = default;
};

using test::frameBytes;

Bytes byteRun(std::size_t size)
{
    Bytes out(size);
    // The values wrap after 255, so byte i holds i modulo 256 and a lost or shifted byte shows up
    // in a comparison.
    std::iota(out.begin(), out.end(), std::uint8_t{0});
    return out;
}

struct Collector {
    std::vector<ReadFrame> frames;
    FrameReader::Sink sink()
    {
        // The sink keeps a pointer to this collector, which has to outlive the feed() calls.
        // Returning true asks for the next frame.
        return [this](WireFrameKind kind, Bytes payload) {
            frames.push_back({kind, std::move(payload)});
            return true;
        };
    }
};

TEST(FrameHeader, IsTheKindByteThenTheBigEndianLength)
{
    // Four different length bytes, so a swapped order could not pass.
    const FrameHeader header{.kind = 0x10, .length = 0x01020304};
    const auto bytes = header.encode();
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), (Bytes{0x10, 0x01, 0x02, 0x03, 0x04}));
    const auto decoded = FrameHeader::decode(bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->kind, 0x10);
    EXPECT_EQ(decoded->length, 0x01020304U);
    EXPECT_FALSE(FrameHeader::decode(ByteView(bytes).first(4)).has_value());
}

TEST(FrameReader, SplitsFramesWhateverTheReadSizes)
{
    const Bytes big = byteRun(200'000); // long enough for the direct-read path
    Bytes stream;
    for (const auto& part : {frameBytes(0x30, 1, Bytes{0x01}), frameBytes(0x10, 0), frameBytes(0x01, 3, Bytes{7, 8, 9}),
             frameBytes(0x10, static_cast<std::uint32_t>(big.size()), big)}) {
        stream.insert(stream.end(), part.begin(), part.end());
    }
    const std::vector<ReadFrame> expected{{WireFrameKind::ping, {0x01}}, {WireFrameKind::encryptedPacket, {}},
        {WireFrameKind::handshakeHello, {7, 8, 9}}, {WireFrameKind::encryptedPacket, big}};

    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{4099}, stream.size()}) {
        SCOPED_TRACE(piece);
        // A new reader for each size, since half-read frames are carried from one feed() to the
        // next. With pieces of 1 each header arrives in five parts; with the whole stream one call
        // yields four frames.
        FrameReader reader(SessionTransport::maxFrameBytes);
        Collector collector;
        for (std::size_t offset = 0; offset < stream.size(); offset += piece) {
            const auto chunk = ByteView(stream).subspan(offset, std::min(piece, stream.size() - offset));
            ASSERT_EQ(reader.feed(chunk, collector.sink()).status, FrameReader::Status::ok);
        }
        EXPECT_EQ(collector.frames, expected);
        EXPECT_FALSE(reader.insidePayload());
    }
}

TEST(FrameReader, RefusesUnknownKindsAndOversizedLengths)
{
    for (const std::uint8_t kind : {0x00, 0x05, 0x0F, 0x11, 0x21, 0x2F, 0x32, 0xFF}) {
        SCOPED_TRACE(static_cast<int>(kind));
        FrameReader reader(SessionTransport::maxFrameBytes);
        Collector collector;
        EXPECT_EQ(reader.feed(frameBytes(kind, 0), collector.sink()).status, FrameReader::Status::invalidHeader);
        EXPECT_TRUE(collector.frames.empty());
    }

    FrameReader reader(SessionTransport::maxFrameBytes);
    Collector collector;
    // One byte over the limit of 16,777,216, and no payload is sent: the announced length alone
    // must be enough to refuse.
    const auto result = reader.feed(frameBytes(0x10, 16'777'217), collector.sink());
    EXPECT_EQ(result.status, FrameReader::Status::frameTooLarge);
    EXPECT_EQ(result.announcedLength, 16'777'217U);
}

TEST(FrameReader, MemoryFollowsArrivedBytesNotTheAnnouncedLength)
{
    FrameReader reader(SessionTransport::maxFrameBytes);
    Collector collector;
    // The header claims the full 16 MiB but ten bytes follow; reserving by the claim would let a
    // five-byte header cost 16 MiB.
    ASSERT_EQ(reader.feed(frameBytes(0x10, 16'777'216, byteRun(10)), collector.sink()).status, FrameReader::Status::ok);
    EXPECT_TRUE(reader.insidePayload());
    EXPECT_LT(reader.payloadCapacity(), 1024U * 1024U);

    // Feeding the rest completes the frame at exactly the limit.
    const Bytes rest(16'777'216 - 10, 0xAB);
    ASSERT_EQ(reader.feed(rest, collector.sink()).status, FrameReader::Status::ok);
    ASSERT_EQ(collector.frames.size(), 1U);
    EXPECT_EQ(collector.frames[0].payload.size(), 16'777'216U);
    EXPECT_EQ(collector.frames[0].payload[9], 9);
    EXPECT_EQ(collector.frames[0].payload.back(), 0xAB);
}

TEST(FrameReader, StopsWhenTheSinkSaysSo)
{
    FrameReader reader(SessionTransport::maxFrameBytes);
    Bytes stream = frameBytes(0x30, 0);
    const Bytes second = frameBytes(0x31, 0);
    stream.insert(stream.end(), second.begin(), second.end());
    int calls = 0;
    // Both frames are in one feed(), so it is the false from the first call that keeps the second
    // frame from the sink.
    const auto result = reader.feed(stream, [&calls](WireFrameKind, Bytes) {
        ++calls;
        return false;
    });
    EXPECT_EQ(result.status, FrameReader::Status::stopped);
    EXPECT_EQ(calls, 1);
}

} // namespace
} // namespace zr
