#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Support/Bytes.h"

namespace zr {

// The TXT record of a DNS-SD service: "key=value" strings. Reading follows the DNS-SD rules:
// keys are printable ASCII without "=" and compared without regard to ASCII case, only the
// first occurrence of a key counts, a string without "=" is a key without a value, and a
// string that is empty or starts with "=" is ignored. Nothing in the record is trusted.
class TxtRecord {
public:
    // One string of the record holds at most this many bytes.
    static constexpr std::size_t maxStringLength = 255;

    struct Entry {
        std::string key;
        std::optional<std::string> value; // the bytes after the first "="; none without "="
        bool operator==(const Entry&) const = default;
    };

    // From the wire form: strings of one length byte and that many bytes. A string cut short
    // by the end of the data is dropped, as is every string the rules above ignore.
    static TxtRecord parse(ByteView wire);

    // The value of `key` as text: present with "=", well-formed UTF-8 and free of NUL
    // characters (a NUL would cut the text short wherever it is passed on as a C string).
    // None otherwise, as if the key were missing.
    std::optional<std::string> text(std::string_view key) const;

    // Adds "key=value", the value cut at a UTF-8 character boundary where the string would
    // not fit. False, adding nothing, for a key that cannot be written or is already there.
    bool add(std::string_view key, std::string_view value);

    const std::vector<Entry>& entries() const { return entries_; }

    // The wire form; a record without entries is one empty string, as DNS-SD asks.
    Bytes serialize() const;

    bool operator==(const TxtRecord&) const = default;

    // Printable ASCII (0x20 to 0x7E) other than "=", at least one character.
    static bool isValidKey(std::string_view key);

private:
    const Entry* find(std::string_view key) const;

    std::vector<Entry> entries_;
};

// `text` cut to at most `maxBytes` bytes without splitting a UTF-8 character.
std::string truncatedUtf8(std::string_view text, std::size_t maxBytes);

} // namespace zr
