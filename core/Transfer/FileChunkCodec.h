#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Models/ProtocolMessages.h"
#include "Support/Bytes.h"

namespace zr {

// The JSON of a file chunk, made and read without building a document tree: a chunk is
// almost all Base64 text, which a general JSON writer and reader handle one character at a
// time. The text is exactly what the general writer makes (keys in sorted order, no blanks),
// and reading gives exactly what the general reader gives: anything but a plain object of
// the four fields with unescaped strings and plain integers goes to the general reader.
namespace filechunk {

std::string encode(const Uuid& transferID, std::uint32_t chunkIndex, std::uint32_t totalChunks, ByteView data);

// Throws json::JsonError where json::decode<FileChunkMessage> would.
FileChunkMessage decode(std::string_view text);

// A chunk as the receiver uses it, its data decoded straight from the text.
struct DecodedChunk {
    Uuid transferID;
    std::uint32_t chunkIndex = 0;
    std::uint32_t totalChunks = 0;
    // What FileChunkMessage::decodedData() gives: nothing when the text is not valid Base64.
    std::optional<Bytes> data;

    bool operator==(const DecodedChunk&) const = default;
};

// decode() followed by decodedData(), without holding the Base64 text a second time.
// Throws json::JsonError where decode() would.
DecodedChunk read(std::string_view text);

} // namespace filechunk
} // namespace zr
