#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zr {

// The text without leading and trailing white space and line breaks: ASCII blanks and
// controls (tab, line feed, vertical tab, form feed, carriage return) and every Unicode
// space and line separator (U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Works on UTF-8; other bytes are left alone.
std::string trimmedWhitespaceAndNewlines(std::string_view text);

// Well-formed UTF-8: no stray or missing continuation bytes, no over-long forms, no
// surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// The longest prefix of at most `limit` bytes that does not split a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view text, std::size_t limit);

// A text from a peer, cut to at most `limit` bytes (at a character boundary, ending in "…"
// when cut), so that a peer cannot make a name or a reason as large as it likes.
std::string boundedText(std::string_view text, std::size_t limit);

// A code point of general category Cf (format): bidirectional marks, embeddings, overrides
// and isolates, zero-width characters, the soft hyphen, tags and the like, which change how
// a text reads without being seen.
bool isFormatCharacter(char32_t codePoint);

// A name or a free text from a peer, made fit to show and store: without control and
// format characters (a name must read as what it is: "\u202Etxt.exe" shows as "exe.txt")
// and bytes that are not UTF-8, without white space at either end, and cut to at most
// `limit` bytes at a character boundary, never between a letter and its combining marks,
// ending in "…" when cut.
std::string cleanPeerText(std::string_view text, std::size_t limit);

// ASCII letters lower-cased, everything else unchanged.
std::string asciiLowercased(std::string_view text);
// ASCII letters upper-cased, everything else unchanged.
std::string asciiUppercased(std::string_view text);

} // namespace zr
