#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zr {

// A 128-bit identifier, written as 36 hyphenated upper-case hexadecimal characters.
class Uuid {
public:
    using Storage = std::array<std::uint8_t, 16>;

    constexpr Uuid() = default;
    constexpr explicit Uuid(const Storage& bytes) : bytes_(bytes) { }

    // A new random (version 4) identifier.
    static Uuid random();
    // The 8-4-4-4-12 hyphenated form, in either case; anything else gives nothing.
    static std::optional<Uuid> parse(std::string_view text);

    std::string string() const; // upper case
    const Storage& bytes() const { return bytes_; }

    constexpr auto operator<=>(const Uuid&) const = default;

private:
    Storage bytes_{};
};

} // namespace zr

template <> struct std::hash<zr::Uuid> {
    std::size_t operator()(const zr::Uuid& uuid) const noexcept;
};
