#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zr {

// Enumerations with a raw value (a text or a byte) specialise RawEnumTraits with the table
// of their cases:
//   template <> struct RawEnumTraits<DeviceStatus> {
//       static constexpr std::array cases{std::pair{DeviceStatus::online, std::string_view("online")}, ...};
//   };
template <class E> struct RawEnumTraits;

template <class E> using RawValueType = typename std::remove_cvref_t<decltype(RawEnumTraits<E>::cases[0])>::second_type;

template <class E> constexpr RawValueType<E> rawValue(E value)
{
    for (const auto& [item, raw] : RawEnumTraits<E>::cases) {
        if (item == value) {
            return raw;
        }
    }
    return RawValueType<E>{};
}

// Exact comparison with the raw values; anything else gives nothing.
template <class E> constexpr std::optional<E> fromRawValue(RawValueType<E> raw)
{
    for (const auto& [item, itemRaw] : RawEnumTraits<E>::cases) {
        if (itemRaw == raw) {
            return item;
        }
    }
    return std::nullopt;
}

// Every case, in declaration order.
template <class E> constexpr auto allCases()
{
    std::array<E, RawEnumTraits<E>::cases.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = RawEnumTraits<E>::cases[i].first;
    }
    return out;
}

} // namespace zr
