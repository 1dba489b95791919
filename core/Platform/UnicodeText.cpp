/*
 * Counts, shortens and filters UTF-8 text by Unicode's rules with the help of ICU. Counting
 * converts the text to UTF-16 and walks ICU's character boundaries, while shortening runs the same
 * kind of iterator straight over the UTF-8 bytes, so that its boundaries can be used as byte
 * offsets. Filtering needs no iterator and decodes one code point at a time. When ICU fails,
 * counting returns nothing and shortening falls back to a cut between UTF-8 sequences.
 */
#include "Platform/UnicodeText.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <unicode/utf8.h>

#include "Support/Text.h"

namespace zr::unicode {

namespace {

struct BreakIteratorCloser {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};

// The text may be a passphrase: its UTF-16 copy is wiped before the memory goes back.
struct WipedText {
    // Sized once at construction and not grown afterwards: a reallocation would free a block that
    // the destructor can no longer wipe.
    std::vector<UChar> units;
    ~WipedText() { explicit_bzero(units.data(), units.size() * sizeof(UChar)); }
};

} // namespace

std::optional<std::size_t> graphemeClusterCount(std::string_view utf8)
{
    if (utf8.empty()) {
        return 0;
    }
    // ICU takes lengths as int32_t, so a longer text would be cut by the casts below.
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) {
        return std::nullopt;
    }
    // Strict conversion: ill-formed sequences (overlong forms, surrogates, stray bytes) fail
    // instead of turning into replacement characters.
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(nullptr, 0, &length, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
    // The first call has no buffer and only measures. It reports an overflow for any text that is
    // not empty, and U_FAILURE counts that as a failure, so it is let through here.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        return std::nullopt;
    }
    WipedText text{std::vector<UChar>(static_cast<std::size_t>(length))};
    // ICU functions return at once when the status they are given already holds a failure, and the
    // measuring call left one.
    status = U_ZERO_ERROR;
    u_strFromUTF8(text.units.data(), length, &length, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    status = U_ZERO_ERROR;
    const std::unique_ptr<UBreakIterator, BreakIteratorCloser> iterator(
        ubrk_open(UBRK_CHARACTER, "", text.units.data(), length, &status));
    if (U_FAILURE(status) || !iterator) {
        return std::nullopt;
    }
    std::size_t count = 0;
    // Each step returns the end of one cluster, so the steps are the count: "e" plus a combining
    // accent gives boundary 2, then UBRK_DONE, which makes 1.
    for (int32_t boundary = ubrk_next(iterator.get()); boundary != UBRK_DONE; boundary = ubrk_next(iterator.get())) {
        ++count;
    }
    return count;
}

std::string_view graphemePrefix(std::string_view utf8, std::size_t limit)
{
    if (utf8.size() <= limit) {
        return utf8;
    }
    const std::string_view fallback = utf8Prefix(utf8, limit);
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX) || !isValidUtf8(utf8)) {
        return fallback;
    }
    UErrorCode status = U_ZERO_ERROR;
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    // Declared before the iterator so that it is closed after it.
    const std::unique_ptr<UText, decltype(&utext_close)> textCloser(text, &utext_close);
    if (U_FAILURE(status)) {
        return fallback;
    }
    const std::unique_ptr<UBreakIterator, BreakIteratorCloser> iterator(
        ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    if (U_FAILURE(status) || !iterator) {
        return fallback;
    }
    ubrk_setUText(iterator.get(), text, &status);
    if (U_FAILURE(status)) {
        return fallback;
    }
    // Offsets are the UTF-8 text's own byte offsets.
    const int32_t boundary = ubrk_preceding(iterator.get(), static_cast<int32_t>(limit) + 1);
    // ubrk_preceding looks strictly before its offset, hence limit + 1: a boundary exactly at the
    // limit still counts. With "a", "e" and a two-byte accent (4 bytes) and a limit of 3, the
    // boundaries are 0, 1 and 4, and the result is "a". A first cluster longer than the limit
    // gives an empty prefix.
    if (boundary == UBRK_DONE || boundary < 0) {
        return {};
    }
    return utf8.substr(0, static_cast<std::size_t>(boundary));
}

std::string withoutFormatCharacters(std::string_view utf8)
{
    std::string kept;
    kept.reserve(utf8.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(utf8.size(), INT32_MAX));
    std::int32_t offset = 0;
    while (offset < length) {
        const std::int32_t start = offset;
        UChar32 point = 0;
        U8_NEXT(bytes, offset, length, point);
        // U8_NEXT has moved the offset past the sequence and gives a negative point for ill-formed
        // bytes, which therefore skip both tests and are copied below.
        if (point >= 0 && u_charType(point) == U_FORMAT_CHAR) {
            continue;
        }
        if (point >= 0x80 && point <= 0x9F) {
            kept.push_back('_');
            continue;
        }
        kept.append(utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
    }
    return kept;
}

} // namespace zr::unicode
