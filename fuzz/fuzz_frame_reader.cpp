// The frame splitter against arbitrary bytes arriving in arbitrary chunks.
//
// Input layout:
//   byte 0       bits 0-1: payload limit (0, 16, 1024 or the transport's limit)
//                bits 2-4: the sink stops after this many frames (0: never)
//                bits 5-7: number of read-size bytes that follow (0-7)
//   read sizes   used in turn for successive reads; b < 0xC0 reads b + 1 bytes,
//                larger values read (b - 0xBF) KiB, so big payloads take the direct-read path
//   the rest     the byte stream
//
// Checked: every frame has a known kind and a payload within the limit; reading in chunks,
// reading everything at once and a plain reference splitter all give the same frames and
// the same outcome; a frame header decodes from any five bytes and encodes back to them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzCheck.h"
#include "Network/FrameReader.h"
#include "Network/SessionTransport.h"

namespace {

using zr::Bytes;
using zr::ByteView;
using zr::FrameReader;
using zr::WireFrameKind;

struct Frame {
    WireFrameKind kind;
    Bytes payload;
    bool operator==(const Frame&) const = default;
};

struct Outcome {
    std::vector<Frame> frames;
    FrameReader::Status status = FrameReader::Status::ok;
    std::uint64_t announcedLength = 0;
    bool insidePayload = false; // compared only when the stream ran out with status ok
    bool operator==(const Outcome& other) const
    {
        return frames == other.frames && status == other.status && announcedLength == other.announcedLength
            && (status != FrameReader::Status::ok || insidePayload == other.insidePayload);
    }
};

struct Settings {
    std::size_t maxPayload;
    std::size_t stopAfter;
    std::vector<std::size_t> readSizes;
};

FrameReader::Sink collectInto(Outcome& outcome, const Settings& settings)
{
    return [&outcome, &settings](WireFrameKind kind, Bytes payload) {
        ZR_FUZZ_CHECK(zr::fromRawValue<WireFrameKind>(zr::rawValue(kind)).has_value());
        ZR_FUZZ_CHECK(payload.size() <= settings.maxPayload);
        outcome.frames.push_back({kind, std::move(payload)});
        return settings.stopAfter == 0 || outcome.frames.size() < settings.stopAfter;
    };
}

Outcome readInChunks(ByteView stream, const Settings& settings)
{
    Outcome outcome;
    FrameReader reader(settings.maxPayload);
    const auto sink = collectInto(outcome, settings);
    std::size_t next = 0;
    while (!stream.empty()) {
        const auto target = reader.prepare();
        ZR_FUZZ_CHECK(!target.empty());
        std::size_t count
            = settings.readSizes.empty() ? stream.size() : settings.readSizes[next++ % settings.readSizes.size()];
        count = std::min({count, target.size(), stream.size()});
        std::memcpy(target.data(), stream.data(), count);
        stream = stream.subspan(count);
        const auto result = reader.commit(count, sink);
        if (result.status != FrameReader::Status::ok) {
            outcome.status = result.status;
            outcome.announcedLength = result.announcedLength;
            return outcome;
        }
    }
    outcome.insidePayload = reader.insidePayload();
    return outcome;
}

Outcome readWhole(ByteView stream, const Settings& settings)
{
    Outcome outcome;
    FrameReader reader(settings.maxPayload);
    const auto result = reader.feed(stream, collectInto(outcome, settings));
    outcome.status = result.status;
    outcome.announcedLength = result.announcedLength;
    outcome.insidePayload = reader.insidePayload();
    return outcome;
}

// The format, read the obvious way from a buffer that is all there.
Outcome readReference(ByteView stream, const Settings& settings)
{
    Outcome outcome;
    while (stream.size() >= 5) {
        const auto kind = zr::fromRawValue<WireFrameKind>(stream[0]);
        if (!kind) {
            outcome.status = FrameReader::Status::invalidHeader;
            return outcome;
        }
        const auto length = zr::readBigEndian<std::uint32_t>(stream.subspan(1));
        if (length > settings.maxPayload) {
            outcome.status = FrameReader::Status::frameTooLarge;
            outcome.announcedLength = length;
            return outcome;
        }
        if (stream.size() - 5 < length) {
            outcome.insidePayload = true;
            return outcome;
        }
        const auto payload = stream.subspan(5, length);
        outcome.frames.push_back({*kind, Bytes(payload.begin(), payload.end())});
        stream = stream.subspan(5 + length);
        if (settings.stopAfter != 0 && outcome.frames.size() == settings.stopAfter) {
            outcome.status = FrameReader::Status::stopped;
            return outcome;
        }
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    ByteView input(data, size);
    const std::uint8_t control = input[0];
    input = input.subspan(1);

    constexpr std::size_t limits[] = {0, 16, 1024, zr::SessionTransport::maxFrameBytes};
    Settings settings{limits[control & 0x03], static_cast<std::size_t>((control >> 2) & 0x07), {}};
    const std::size_t readSizeBytes = std::min<std::size_t>(control >> 5, input.size());
    for (const std::uint8_t b : input.first(readSizeBytes)) {
        settings.readSizes.push_back(b < 0xC0 ? std::size_t{b} + 1 : std::size_t{b - 0xBFU} * 1024);
    }
    const ByteView stream = input.subspan(readSizeBytes);

    if (const auto header = zr::FrameHeader::decode(stream)) {
        const auto encoded = header->encode();
        ZR_FUZZ_CHECK(stream.size() >= encoded.size() && std::equal(encoded.begin(), encoded.end(), stream.begin()));
    } else {
        ZR_FUZZ_CHECK(stream.size() < zr::FrameHeader::byteSize);
    }

    const Outcome inChunks = readInChunks(stream, settings);
    const Outcome whole = readWhole(stream, settings);
    const Outcome reference = readReference(stream, settings);
    ZR_FUZZ_CHECK(inChunks == whole);
    ZR_FUZZ_CHECK(whole == reference);
    return 0;
}
