#pragma once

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

} // namespace filechunk
} // namespace zr
