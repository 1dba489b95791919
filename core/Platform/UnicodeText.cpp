#include "Platform/UnicodeText.h"

#include <unicode/ubrk.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace zr::unicode {

namespace {

struct BreakIteratorCloser {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};

// The text may be a passphrase: its UTF-16 copy is wiped before the memory goes back.
struct WipedText {
    std::vector<UChar> units;
    ~WipedText() { explicit_bzero(units.data(), units.size() * sizeof(UChar)); }
};

} // namespace

std::optional<std::size_t> graphemeClusterCount(std::string_view utf8)
{
    if (utf8.empty()) {
        return 0;
    }
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) {
        return std::nullopt;
    }
    // Strict conversion: ill-formed sequences (overlong forms, surrogates, stray bytes) fail
    // instead of turning into replacement characters.
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(nullptr, 0, &length, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        return std::nullopt;
    }
    WipedText text{std::vector<UChar>(static_cast<std::size_t>(length))};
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
    for (int32_t boundary = ubrk_next(iterator.get()); boundary != UBRK_DONE; boundary = ubrk_next(iterator.get())) {
        ++count;
    }
    return count;
}

} // namespace zr::unicode
