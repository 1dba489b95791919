/*
 * Converts TXT records between wire bytes and an ordered list of entries. parse() and add() both
 * check a key with isValidKey() and find() before appending, so stored keys are valid and unique
 * without regard to ASCII case. parse() keeps value bytes as they came; text() does the checking
 * when a value is read.
 */
#include "Models/TxtRecord.h"

#include <algorithm>

#include "Support/Text.h"

namespace zr {

namespace {

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && asciiLowercased(a) == asciiLowercased(b);
}

} // namespace

bool TxtRecord::isValidKey(std::string_view key)
{
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte <= 0x7E && c != '=';
    });
}

const TxtRecord::Entry* TxtRecord::find(std::string_view key) const
{
    const auto found = std::find_if(
        entries_.begin(), entries_.end(), [&](const Entry& entry) { return equalIgnoringAsciiCase(entry.key, key); });
    return found == entries_.end() ? nullptr : &*found;
}

TxtRecord TxtRecord::parse(ByteView wire)
{
    TxtRecord record;
    ByteReader reader(wire);
    while (!reader.atEnd()) {
        std::uint8_t length = 0;
        ByteView string;
        // A length byte of 5 with 3 bytes left ends the loop; entries read before it are kept.
        if (reader.get(length) != ByteStatus::ok || reader.getBytes(length, string) != ByteStatus::ok) {
            break;
        }
        const std::string_view text = asText(string);
        const auto equals = text.find('=');
        // Without "=", equals is npos and substr takes the whole string as the key. "=x" and a
        // zero-length string both give an empty key, which isValidKey() refuses.
        const std::string_view key = text.substr(0, equals);
        if (!isValidKey(key) || record.find(key) != nullptr) {
            continue;
        }
        // No value and an empty value stay distinct: "key" leaves nullopt, "key=" stores an empty
        // string.
        Entry entry{std::string(key), std::nullopt};
        if (equals != std::string_view::npos) {
            entry.value = std::string(text.substr(equals + 1));
        }
        record.entries_.push_back(std::move(entry));
    }
    return record;
}

std::optional<std::string> TxtRecord::text(std::string_view key) const
{
    const Entry* entry = find(key);
    if (entry == nullptr || !entry->value || entry->value->find('\0') != std::string::npos
        || !isValidUtf8(*entry->value)) {
        return std::nullopt;
    }
    return entry->value;
}

bool TxtRecord::add(std::string_view key, std::string_view value)
{
    // The key and "=" must leave room for the value; an over-long key cannot be written.
    if (!isValidKey(key) || key.size() + 1 > maxStringLength || find(key) != nullptr) {
        return false;
    }
    // The check above keeps this subtraction from wrapping. A 5-byte key leaves 255 - 5 - 1 = 249
    // bytes for the value; a 254-byte key leaves none and is stored with an empty value.
    entries_.push_back({std::string(key), truncatedUtf8(value, maxStringLength - key.size() - 1)});
    return true;
}

Bytes TxtRecord::serialize() const
{
    Bytes wire;
    for (const auto& entry : entries_) {
        std::string string = entry.key;
        // A key without a value is written without "=", so parse() reads back the same entry.
        if (entry.value) {
            string += '=';
            string += *entry.value;
        }
        // Entries come from parse() or add(), which keep each string within one length byte.
        string.resize(std::min(string.size(), maxStringLength));
        wire.push_back(static_cast<std::uint8_t>(string.size()));
        wire.insert(wire.end(), string.begin(), string.end());
    }
    if (wire.empty()) {
        wire.push_back(0);
    }
    return wire;
}

std::string truncatedUtf8(std::string_view text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes) {
        return std::string(text);
    }
    // The text is longer than maxBytes here, so text[end] exists: it is the first byte left out.
    // For "aé" (61 C3 A9) cut to 2, text[2] is the continuation byte A9, so end drops to 1, where
    // C3 starts a character, and "a" remains.
    std::size_t end = maxBytes;
    // Step back over continuation bytes to the start of the character that does not fit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return std::string(text.substr(0, end));
}

} // namespace zr
