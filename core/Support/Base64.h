#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Support/Bytes.h"

namespace zr::base64 {

// Standard alphabet, "=" padding, no line breaks.
std::string encode(ByteView bytes);

// Strict: only the standard alphabet, padded to a multiple of four characters, padding
// only at the end; white space, line breaks and the URL-safe alphabet give nothing.
std::optional<Bytes> decode(std::string_view text);

} // namespace zr::base64
