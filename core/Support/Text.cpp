#include "Support/Text.h"

#include <array>
#include <cstddef>

namespace zr {

namespace {

// UTF-8 encodings of the white-space code points beyond ASCII.
constexpr std::array<std::string_view, 19> unicodeSpaces{
    "\u0085",
    "\u00A0",
    "\u1680",
    "\u2000",
    "\u2001",
    "\u2002",
    "\u2003",
    "\u2004",
    "\u2005",
    "\u2006",
    "\u2007",
    "\u2008",
    "\u2009",
    "\u200A",
    "\u2028",
    "\u2029",
    "\u202F",
    "\u205F",
    "\u3000",
};

bool isAsciiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white space that starts at `text`, 0 when none does.
std::size_t spaceAtFront(std::string_view text)
{
    if (text.empty()) {
        return 0;
    }
    if (isAsciiSpace(text.front())) {
        return 1;
    }
    for (const auto space : unicodeSpaces) {
        if (text.starts_with(space)) {
            return space.size();
        }
    }
    return 0;
}

std::size_t spaceAtBack(std::string_view text)
{
    if (text.empty()) {
        return 0;
    }
    if (isAsciiSpace(text.back())) {
        return 1;
    }
    for (const auto space : unicodeSpaces) {
        if (text.ends_with(space)) {
            return space.size();
        }
    }
    return 0;
}

} // namespace

std::string trimmedWhitespaceAndNewlines(std::string_view text)
{
    while (const std::size_t n = spaceAtFront(text)) {
        text.remove_prefix(n);
    }
    while (const std::size_t n = spaceAtBack(text)) {
        text.remove_suffix(n);
    }
    return std::string(text);
}

std::string_view utf8Prefix(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit) {
        return text;
    }
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
        --end;
    }
    return text.substr(0, end);
}

std::string boundedText(std::string_view text, std::size_t limit)
{
    constexpr std::string_view ellipsis = "\u2026";
    if (text.size() <= limit) {
        return std::string(text);
    }
    if (limit < ellipsis.size()) {
        return std::string(utf8Prefix(text, limit));
    }
    return std::string(utf8Prefix(text, limit - ellipsis.size())) + std::string(ellipsis);
}

bool isValidUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t codePoint = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            codePoint = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            codePoint = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            codePoint = lead & 0x07u;
        } else {
            return false;
        }
        if (text.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0u) != 0x80u) {
                return false;
            }
            codePoint = (codePoint << 6) | (next & 0x3Fu);
        }
        if ((length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000) || codePoint > 0x10FFFF
            || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string asciiLowercased(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string asciiUppercased(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

} // namespace zr
