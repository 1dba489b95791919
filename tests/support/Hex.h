#pragma once

#include <stdexcept>
#include <string_view>

#include "Support/Bytes.h"

namespace zr::test {

// Bytes of a hexadecimal text as test vectors print it; blanks, colons and line breaks
// between the digits are skipped.
inline Bytes fromHex(std::string_view text)
{
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    int high = -1;
    for (const char c : text) {
        if (c == ' ' || c == ':' || c == '\n') {
            continue;
        }
        const int value = digit(c);
        if (value < 0) {
            throw std::invalid_argument("not a hex digit");
        }
        if (high < 0) {
            high = value;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + value));
            high = -1;
        }
    }
    if (high >= 0) {
        throw std::invalid_argument("odd number of hex digits");
    }
    return out;
}

} // namespace zr::test
