#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Support/Bytes.h"

namespace zr::base64 {

// Standard alphabet, "=" padding, no line breaks.
std::string encode(ByteView bytes);

// The length of the text encode() makes of `byteCount` bytes.
constexpr std::size_t encodedSize(std::size_t byteCount)
{
    return (byteCount + 2) / 3 * 4;
}

// Writes encodedSize(bytes.size()) characters at `out`, for callers that build the text
// into a larger buffer.
void encodeTo(ByteView bytes, char* out);

// Strict: only the standard alphabet, padded to a multiple of four characters, padding
// only at the end; white space, line breaks and the URL-safe alphabet give nothing.
std::optional<Bytes> decode(std::string_view text);

} // namespace zr::base64
