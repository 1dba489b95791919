#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace zr {

// The session protocol names keys by the virtual key codes of the controller's keyboard
// (ANSI layout positions: 0 is A, 36 Return, 123 the left arrow, ...). X names them by
// keysyms. One table serves the host (code to keysym) and the viewer (keysym to code).
struct VirtualKeyEntry {
    std::uint16_t virtualKey;
    std::uint32_t keysym; // the key's unshifted keysym
};

std::span<const VirtualKeyEntry> virtualKeyTable();

// The keysym of a virtual key code; nothing for a code the table does not know.
std::optional<std::uint32_t> keysymForVirtualKey(std::uint16_t virtualKey);

// The virtual key code of a keysym; upper-case Latin letters and Tab with Shift (ISO_Left_Tab)
// give their key's code. Nothing for a keysym no key of the table carries.
std::optional<std::uint16_t> virtualKeyForKeysym(std::uint32_t keysym);

// Virtual key codes of the modifier keys, which arrive as flag changes.
namespace virtualkey {
inline constexpr std::uint16_t command = 0x37;
inline constexpr std::uint16_t shift = 0x38;
inline constexpr std::uint16_t capsLock = 0x39;
inline constexpr std::uint16_t option = 0x3A;
inline constexpr std::uint16_t control = 0x3B;
} // namespace virtualkey

// X keysyms the injector presses for the modifier flags.
namespace keysym {
inline constexpr std::uint32_t shiftL = 0xffe1;
inline constexpr std::uint32_t controlL = 0xffe3;
inline constexpr std::uint32_t capsLock = 0xffe5;
inline constexpr std::uint32_t altL = 0xffe9;
inline constexpr std::uint32_t superL = 0xffeb;
inline constexpr std::uint32_t returnKey = 0xff0d;
inline constexpr std::uint32_t tab = 0xff09;
} // namespace keysym

} // namespace zr
