#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zr::unicode {

// The number of user-perceived characters (extended grapheme clusters, by ICU's rules) of
// a UTF-8 text: "é" counts once whether it is one code point or "e" plus a combining accent,
// and so does an emoji built of several code points. Nothing when the bytes are not valid
// UTF-8.
std::optional<std::size_t> graphemeClusterCount(std::string_view utf8);

// The longest prefix of at most `limit` bytes that ends between two user-perceived
// characters, so that no letter loses its accent and no emoji is broken. For bytes that are
// not valid UTF-8, the longest that does not split a sequence.
std::string_view graphemePrefix(std::string_view utf8, std::size_t limit);

// The text without Unicode format characters (general category Cf: the bidirectional
// embeddings, overrides and isolates, marks, zero-width characters), which can make a name
// read as something else ("\u202Etxt.exe" shows as "exe.txt"); C1 control characters become
// "_". Bytes that are not valid UTF-8 are kept as they are.
std::string withoutFormatCharacters(std::string_view utf8);

} // namespace zr::unicode
