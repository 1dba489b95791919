#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zr {

// One row of a string table: a dotted key ("dash.connect") and its text.
struct L10nEntry {
    std::string_view key;
    std::string_view text;
};

inline constexpr std::size_t l10nRowCount = 259;

// The two string tables, with the same keys in the same order. Constant data.
std::span<const L10nEntry> englishStrings();
std::span<const L10nEntry> vietnameseStrings();

// The text of a key in one table; empty when the table has no such key.
std::string_view textIn(std::span<const L10nEntry> table, std::string_view key);

// A table text with its placeholders %1 to %9 replaced by the matching arguments; a
// placeholder without an argument, and the arguments themselves, are kept as they are.
std::string withArguments(std::string_view text, const std::vector<std::string>& arguments);

} // namespace zr
