/*
 * Cuts a stream into frames that may begin and end anywhere in the received chunks. Bytes first
 * land in a staging buffer, from which parseStaged() copies headers and payloads; when much of a
 * payload is still to come, prepare() hands out room in the payload itself instead. Both ways end
 * in finishPayload(), which gives the frame to the sink. A commit() can switch or move the buffer,
 * so a span from prepare() serves for one commit() only.
 */
#include "Network/FrameReader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zr {

std::array<std::uint8_t, FrameHeader::byteSize> FrameHeader::encode() const
{
    std::array<std::uint8_t, byteSize> out{};
    ByteWriter writer(out);
    [[maybe_unused]] const bool written = writer.put(kind) == ByteStatus::ok && writer.put(length) == ByteStatus::ok;
    return out;
}

std::optional<FrameHeader> FrameHeader::decode(ByteView bytes)
{
    ByteReader reader(bytes);
    FrameHeader header;
    if (reader.get(header.kind) != ByteStatus::ok || reader.get(header.length) != ByteStatus::ok) {
        return std::nullopt;
    }
    return header;
}

FrameReader::FrameReader(std::size_t maxPayloadBytes) : maxPayloadBytes_(maxPayloadBytes), staging_(stagingSize)
{
}

std::span<std::uint8_t> FrameReader::prepare()
{
    if (!directRead_) {
        return staging_;
    }
    // Grow with what has arrived (at least doubling), never beyond the announced length.
    if (directOffset_ == payload_.size()) {
        // With 1000 bytes here and 300000 to come, the buffer grows by 65536 to 66536, then
        // doubles to 133072. Direct mode always has bytes left to read, so the growth is never
        // zero.
        const std::size_t growth = std::min(remaining_, std::max(payload_.size(), stagingSize));
        payload_.resize(payload_.size() + growth);
    }
    return std::span(payload_).subspan(directOffset_);
}

FrameReader::Result FrameReader::commit(std::size_t count, const Sink& sink)
{
    if (!directRead_) {
        return parseStaged(count, sink);
    }
    // The unfilled tail is never longer than remaining_, so this limit also keeps the subtraction
    // below from wrapping.
    count = std::min(count, payload_.size() - directOffset_);
    directOffset_ += count;
    remaining_ -= count;
    Result result;
    if (remaining_ == 0) {
        payload_.resize(directOffset_);
        if (!finishPayload(sink)) {
            result.status = Status::stopped;
        }
    }
    return result;
}

FrameReader::Result FrameReader::parseStaged(std::size_t count, const Sink& sink)
{
    Result result;
    const std::uint8_t* data = staging_.data();
    std::size_t offset = 0;
    while (offset < count) {
        if (!inPayload_) {
            // A header may be split between chunks: if two bytes end this one, headerFilled_ stays
            // at 2 and the next call takes the other three.
            const std::size_t take = std::min(header_.size() - headerFilled_, count - offset);
            std::memcpy(header_.data() + headerFilled_, data + offset, take);
            headerFilled_ += take;
            offset += take;
            if (headerFilled_ < header_.size()) {
                break;
            }
            headerFilled_ = 0;
            const FrameHeader header = FrameHeader::decode(header_).value();
            const auto kind = fromRawValue<WireFrameKind>(header.kind);
            if (!kind) {
                result.status = Status::invalidHeader;
                return result;
            }
            // Tested before any payload memory is reserved; a length equal to the limit passes.
            if (header.length > maxPayloadBytes_) {
                result.status = Status::frameTooLarge;
                result.announcedLength = header.length;
                return result;
            }
            kind_ = *kind;
            remaining_ = header.length;
            inPayload_ = true;
            payload_ = Bytes();
            directOffset_ = 0;
            // An empty payload is finished at once. If its header ended the chunk, the loop would
            // otherwise stop and hold the frame back until more bytes came.
            if (remaining_ == 0) {
                if (!finishPayload(sink)) {
                    result.status = Status::stopped;
                    return result;
                }
                continue;
            }
            // Reserve only what is already here; the rest grows as it arrives.
            payload_.reserve(std::min(remaining_, count - offset));
        }
        const std::size_t take = std::min(remaining_, count - offset);
        payload_.insert(payload_.end(), data + offset, data + offset + take);
        offset += take;
        remaining_ -= take;
        if (remaining_ == 0) {
            if (!finishPayload(sink)) {
                result.status = Status::stopped;
                return result;
            }
        }
    }
    // What counts is the part still missing, not the frame's length: with 10 KiB here, a 20 KiB
    // payload stays in staging and a 100 KiB one switches to direct reading.
    if (inPayload_ && remaining_ >= directReadThreshold) {
        directRead_ = true;
        directOffset_ = payload_.size();
    }
    return result;
}

bool FrameReader::finishPayload(const Sink& sink)
{
    // The state is reset before the sink runs, so the sink already sees the reader between frames.
    inPayload_ = false;
    directRead_ = false;
    remaining_ = 0;
    directOffset_ = 0;
    return sink(kind_, std::exchange(payload_, Bytes()));
}

FrameReader::Result FrameReader::feed(ByteView bytes, const Sink& sink)
{
    while (!bytes.empty()) {
        const auto target = prepare();
        // A span may be shorter than the input, so the copy goes in rounds, each parsed before the
        // next prepare().
        const std::size_t count = std::min(target.size(), bytes.size());
        std::memcpy(target.data(), bytes.data(), count);
        bytes = bytes.subspan(count);
        const Result result = commit(count, sink);
        if (result.status != Status::ok) {
            return result;
        }
    }
    return {};
}

} // namespace zr
