#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "Models/ProtocolMessages.h"
#include "Support/Bytes.h"

namespace zr {

// The bytes before every frame's payload: the kind byte and the payload's 32-bit
// big-endian length.
struct FrameHeader {
    static constexpr std::size_t byteSize = 5;

    std::uint8_t kind = 0; // as sent; not necessarily a known WireFrameKind
    std::uint32_t length = 0;

    std::array<std::uint8_t, byteSize> encode() const;
    // Reads the first five bytes; nothing when there are fewer.
    static std::optional<FrameHeader> decode(ByteView bytes);
};

// Splits a byte stream into frames (kind byte, 32-bit big-endian length, payload) as the
// bytes come. It never trusts an announced length: a payload buffer grows with the bytes
// that actually arrived, so a peer that announces 16 MiB and sends nothing costs little.
class FrameReader {
public:
    enum class Status { ok, stopped, invalidHeader, frameTooLarge };

    struct Result {
        Status status = Status::ok;
        std::uint64_t announcedLength = 0; // for frameTooLarge
    };

    // Returns false to stop reading: the rest of the input is dropped.
    using Sink = std::function<bool(WireFrameKind kind, Bytes payload)>;

    explicit FrameReader(std::size_t maxPayloadBytes);

    // Applies to every header read from now on.
    void setMaxPayloadBytes(std::size_t maxPayloadBytes) { maxPayloadBytes_ = maxPayloadBytes; }

    // Where the next received bytes go. Never empty while the reader is usable.
    std::span<std::uint8_t> prepare();
    // Parses the `count` bytes just written at the start of prepare()'s span.
    Result commit(std::size_t count, const Sink& sink);

    // Convenience for tests and fuzzing: copies `bytes` in through prepare()/commit().
    Result feed(ByteView bytes, const Sink& sink);

    // True while a frame's payload is partly read (the stream may not end cleanly here).
    bool insidePayload() const { return inPayload_; }
    // Memory held for the frame being read; grows with arrived bytes, not the announced length.
    std::size_t payloadCapacity() const { return payload_.capacity(); }

private:
    static constexpr std::size_t stagingSize = std::size_t{64} * 1024;
    // Payloads at least this long are read straight into their own buffer.
    static constexpr std::size_t directReadThreshold = std::size_t{16} * 1024;

    Result parseStaged(std::size_t count, const Sink& sink);
    bool finishPayload(const Sink& sink);

    std::size_t maxPayloadBytes_;
    Bytes staging_;
    std::array<std::uint8_t, FrameHeader::byteSize> header_{};
    std::size_t headerFilled_ = 0;
    bool inPayload_ = false;
    bool directRead_ = false;
    WireFrameKind kind_{};
    std::size_t remaining_ = 0;
    Bytes payload_;
    std::size_t directOffset_ = 0; // payload_ bytes filled while reading directly
};

} // namespace zr
