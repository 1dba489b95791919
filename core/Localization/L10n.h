#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace zr {

// One row of a string table: a dotted key ("dash.connect") and its text.
struct L10nEntry {
    std::string_view key;
    std::string_view text;
};

inline constexpr std::size_t l10nRowCount = 176;

// The two string tables, with the same keys in the same order. Constant data.
std::span<const L10nEntry> englishStrings();
std::span<const L10nEntry> vietnameseStrings();

} // namespace zr
