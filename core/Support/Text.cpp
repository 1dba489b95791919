/*
 * Trims, shortens, checks and filters UTF-8 text, with limits counted in bytes. A strict decoder
 * underlies validation and the filtering of peer text: it reports length 0 for a malformed
 * sequence, and its callers either give up or skip a byte. Shortening steps back to the start of a
 * code point, so a cut does not split one. The filter for peer text works in a fixed order: drop
 * unwanted code points, trim, measure, and only then cut and add the ellipsis.
 */
#include "Support/Text.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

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

// The counterpart of spaceAtFront(). Comparing whole encodings from the end is enough, since a
// lead byte cannot be mistaken for a continuation byte.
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

// The code point at the front of `text` and its length in bytes; length 0 when the text does
// not start with a well-formed sequence.
std::pair<char32_t, std::size_t> decodeUtf8(std::string_view text)
{
    if (text.empty()) {
        return {0, 0};
    }
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    char32_t codePoint = 0;
    if (lead < 0x80) {
        return {lead, 1};
    }
    // 0xC0 and 0xC1 could only begin overlong forms, and leads above 0xF4 would pass U+10FFFF, so
    // neither is accepted.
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
        return {0, 0};
    }
    // Checked before the loop reads the continuation bytes; a sequence cut off by the end of the
    // text is malformed.
    if (text.size() < length) {
        return {0, 0};
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[k]);
        if ((next & 0xC0u) != 0x80u) {
            return {0, 0};
        }
        // Each continuation byte adds six bits: E2 80 A6 starts with 2, becomes 0x80 and then
        // 0x2026.
        codePoint = (codePoint << 6) | (next & 0x3Fu);
    }
    // Refuses what the lead byte alone cannot rule out: overlong forms (E0 80 AF would give 0x2F),
    // surrogates, and values past the end of Unicode (F4 90 80 80 would give 0x110000).
    if ((length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000) || codePoint > 0x10FFFF
        || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return {0, 0};
    }
    return {codePoint, length};
}

// Code points that belong to the character before them: the combining marks of the Latin,
// Greek and Cyrillic scripts (Vietnamese written decomposed among them) and their
// supplements, variation selectors and emoji skin tones.
bool extendsCharacter(char32_t codePoint)
{
    static constexpr std::array<std::pair<char32_t, char32_t>, 9> ranges{{
        {0x0300, 0x036F},
        {0x0483, 0x0489},
        {0x1AB0, 0x1AFF},
        {0x1DC0, 0x1DFF},
        {0x20D0, 0x20FF},
        {0xFE00, 0xFE0F},
        {0xFE20, 0xFE2F},
        {0x1F3FB, 0x1F3FF},
        {0xE0100, 0xE01EF},
    }};
    return std::ranges::any_of(
        ranges, [codePoint](const auto& range) { return codePoint >= range.first && codePoint <= range.second; });
}

} // namespace

std::string trimmedWhitespaceAndNewlines(std::string_view text)
{
    // Each pass removes one space. The helpers return 0 for empty text, so text made of white
    // space alone ends as an empty string.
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
    // text[end] is the first byte left out; while it is a continuation byte, the cut would split a
    // code point. For "aé" (61 C3 A9) and limit 2, end goes from 2 to 1 and "a" is left. The index
    // is valid because the text is longer than the limit.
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
    // The ellipsis takes three bytes, so a smaller limit gets a plain cut without it.
    if (limit < ellipsis.size()) {
        return std::string(utf8Prefix(text, limit));
    }
    // The ellipsis counts towards the limit: with limit 10, at most 7 bytes of the text remain.
    return std::string(utf8Prefix(text, limit - ellipsis.size())) + std::string(ellipsis);
}

bool isValidUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto [codePoint, length] = decodeUtf8(text.substr(i));
        if (length == 0) {
            return false;
        }
        // At least 1 here, so the loop moves on; empty text is valid.
        i += length;
    }
    return true;
}

bool isFormatCharacter(char32_t codePoint)
{
    // General category Cf, as of Unicode 15.
    static constexpr std::array<std::pair<char32_t, char32_t>, 21> ranges{{
        {0x00AD, 0x00AD},
        {0x0600, 0x0605},
        {0x061C, 0x061C},
        {0x06DD, 0x06DD},
        {0x070F, 0x070F},
        {0x0890, 0x0891},
        {0x08E2, 0x08E2},
        {0x180E, 0x180E},
        {0x200B, 0x200F},
        {0x202A, 0x202E},
        {0x2060, 0x2064},
        {0x2066, 0x206F},
        {0xFEFF, 0xFEFF},
        {0xFFF9, 0xFFFB},
        {0x110BD, 0x110BD},
        {0x110CD, 0x110CD},
        {0x13430, 0x1343F},
        {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A},
        {0xE0001, 0xE0001},
        {0xE0020, 0xE007F},
    }};
    return std::ranges::any_of(
        ranges, [codePoint](const auto& range) { return codePoint >= range.first && codePoint <= range.second; });
}

std::string cleanPeerText(std::string_view text, std::size_t limit)
{
    std::string kept;
    kept.reserve(std::min(text.size(), limit + 64));
    std::size_t i = 0;
    while (i < text.size()) {
        const auto [codePoint, length] = decodeUtf8(text.substr(i));
        if (length == 0) {
            // Skips a single byte, so decoding resumes at the next one: from E2 41 the E2 is
            // dropped and the "A" is kept.
            ++i; // not UTF-8: dropped
            continue;
        }
        // Tabs and line breaks are control characters too and leave no space behind, so "a", a
        // line break and "b" become "ab".
        const bool control = codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
        if (!control && !isFormatCharacter(codePoint)) {
            kept.append(text.substr(i, length));
        }
        i += length;
    }
    // Trimmed before measuring, so outer white space does not use up the limit.
    kept = trimmedWhitespaceAndNewlines(kept);
    constexpr std::string_view ellipsis = "\u2026";
    if (kept.size() <= limit) {
        return kept;
    }
    if (limit < ellipsis.size()) {
        return std::string(utf8Prefix(kept, limit));
    }
    std::string_view cut = utf8Prefix(kept, limit - ellipsis.size());
    // Not between a letter and the marks that belong to it.
    while (!cut.empty()) {
        // Decodes the first code point left out. If it is a mark, as when the cut falls between
        // "e" and U+0301, the "e" is taken off too. The loop then repeats, since the code point
        // just removed may itself be a mark; cut may become empty, leaving the ellipsis alone.
        const auto [next, length] = decodeUtf8(std::string_view(kept).substr(cut.size()));
        if (length == 0 || !extendsCharacter(next)) {
            break;
        }
        // Walks back over continuation bytes to the lead byte of the last code point in cut.
        std::size_t back = cut.size() - 1;
        while (back > 0 && (static_cast<unsigned char>(cut[back]) & 0xC0U) == 0x80U) {
            --back;
        }
        cut = cut.substr(0, back);
    }
    // The cut may have exposed a space at the end, which is trimmed so that the ellipsis follows
    // the text directly.
    return std::string(trimmedWhitespaceAndNewlines(cut)) + std::string(ellipsis);
}

// Changes A to Z only, whatever the locale. Bytes of multi-byte sequences lie outside that range,
// so UTF-8 stays intact and the length is unchanged.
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
