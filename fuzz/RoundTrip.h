#pragma once

#include <optional>

#include "FuzzCheck.h"
#include "Support/Json.h"

namespace zr::fuzz {

// Reads `bytes` as a T; when that works, the value must encode, and its encoding must read
// back to an equal value and encode to the same bytes again. Returns what was read.
template <class T> std::optional<T> checkRoundTrip(ByteView bytes)
{
    const auto value = json::tryDecode<T>(bytes);
    if (!value) {
        return std::nullopt;
    }
    Bytes encoded;
    try {
        encoded = json::encode(*value);
    } catch (const json::JsonError&) {
        fail(__FILE__, __LINE__, "a value that was read must be writable");
    }
    const auto again = json::tryDecode<T>(encoded);
    ZR_FUZZ_CHECK(again.has_value());
    ZR_FUZZ_CHECK(*again == *value);
    ZR_FUZZ_CHECK(json::encode(*again) == encoded);
    return value;
}

} // namespace zr::fuzz
