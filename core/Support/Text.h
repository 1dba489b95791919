#pragma once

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

// ASCII letters lower-cased, everything else unchanged.
std::string asciiLowercased(std::string_view text);
// ASCII letters upper-cased, everything else unchanged.
std::string asciiUppercased(std::string_view text);

} // namespace zr
