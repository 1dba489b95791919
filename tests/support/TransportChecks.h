#pragma once

#include <cstdint>
#include <numeric>
#include <optional>

#include "Network/TransportError.h"
#include "Support/Bytes.h"
#include "Support/Error.h"

namespace zr::test {

// The transport error's code, or nothing for no error or an error of another kind.
inline std::optional<TransportError::Code> transportCode(const std::optional<Error>& error)
{
    if (!error || error->as<TransportError>() == nullptr) {
        return std::nullopt;
    }
    return error->as<TransportError>()->code();
}

// A frame's bytes as they travel: the kind, the length that is claimed, then the payload.
inline Bytes frameBytes(std::uint8_t kind, std::uint32_t length, ByteView payload = {})
{
    Bytes out{kind};
    appendBigEndian(out, length);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Bytes counting up from `seed`, wrapping: a payload whose every byte is checkable.
inline Bytes pattern(std::size_t size, std::uint8_t seed)
{
    Bytes out(size);
    std::iota(out.begin(), out.end(), seed);
    return out;
}

} // namespace zr::test
