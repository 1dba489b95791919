/*
 * Turns typed text into ports and device IDs, and steps a size limit. Both port readers check for
 * digits before calling portFromDigits(), which relies on that; they differ in accepting a sign
 * and in what bad input gives.
 */
#include "TypedEntry.h"

#include <algorithm>

#include "Support/Text.h"

namespace zr {
namespace {

bool allDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A run of ASCII digits as a port; too many digits or too large a value is none.
std::optional<std::uint16_t> portFromDigits(std::string_view digits)
{
    // Leading zeros must not count towards the length: "000443" becomes "443", and "0000" becomes
    // "0".
    const auto first = digits.find_first_not_of('0');
    digits = first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
    // Five digits reach at most 99999, so the sum below cannot overflow.
    if (digits.size() > 5) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : digits) {
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

} // namespace

std::optional<std::uint16_t> portFromText(std::string_view text)
{
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '+' || negative)) {
        text.remove_prefix(1);
    }
    if (!allDigits(text)) {
        return std::nullopt;
    }
    const auto port = portFromDigits(text);
    // An empty port also differs from 0, so of the negative texts only zeros such as "-0" pass.
    if (negative && port != std::uint16_t{0}) {
        return std::nullopt;
    }
    return port;
}

std::uint16_t directPortFromText(std::string_view text)
{
    const auto port = allDigits(text) ? portFromDigits(text) : std::nullopt;
    return port.value_or(defaultDirectPort);
}

std::string normalizedDeviceID(std::string_view typed)
{
    const std::string trimmed = trimmedWhitespaceAndNewlines(typed);
    std::string upper = asciiUppercased(trimmed);
    // The prefix is tested on the upper-cased copy: "zn-ab1" gives "ZN-AB1", while "MyHost" gives
    // "myhost".
    if (upper.rfind("ZN-", 0) == 0 || upper.rfind("ZR-", 0) == 0) {
        return upper;
    }
    return asciiLowercased(trimmed);
}

int steppedFileSizeMB(int current, int direction)
{
    constexpr int low = 10;
    constexpr int high = 2048;
    constexpr int step = 25;
    // The clamp can shift later steps: 2035 up gives 2048, and down from there 2023. A direction
    // of 0 counts as down.
    return std::clamp(current + (direction > 0 ? step : -step), low, high);
}

} // namespace zr
