#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zr::unicode {

// The number of user-perceived characters (extended grapheme clusters, by ICU's rules) of
// a UTF-8 text: "é" counts once whether it is one code point or "e" plus a combining accent,
// and so does an emoji built of several code points. Nothing when the bytes are not valid
// UTF-8.
std::optional<std::size_t> graphemeClusterCount(std::string_view utf8);

} // namespace zr::unicode
