#pragma once

#include <QString>
#include <Qt>
#include <cstdint>
#include <optional>

namespace zr::viewer {

// The wire's virtual key code of a key event. `nativeKeysym` is the X keysym the window
// system gave (0 when there is none, as on the offscreen platform); without one the Qt key
// stands in for it. Nothing for a key the shared table does not know.
std::optional<std::uint16_t> virtualKeyForKey(std::uint32_t nativeKeysym, int qtKey);

// The character an X keysym types (Latin-1 and Unicode keysyms); empty for any other.
QString textForKeysym(std::uint32_t keysym);

// The modifier bits the host understands: caps lock, shift, control, option (Alt) and command
// (the Super key); nothing else.
std::uint64_t remoteModifierMask(Qt::KeyboardModifiers modifiers, bool capsLock);

// X's caps-lock bit in a key event's native modifier state.
inline constexpr std::uint32_t xLockMask = 0x2;

// Whether a key is a modifier key (sent as a change of the flags).
bool isModifierKey(std::uint16_t virtualKey);

// Command or Control shortcuts: the ones the local application keeps, and the ones the host
// gets while the canvas has the focus.
bool isLocalShortcutKey(const QString& lowered);
bool isForwardedShortcutKey(const QString& lowered);

} // namespace zr::viewer
