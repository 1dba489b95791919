/*
 * Turns key events into what is sent to the host: a virtual key code, a typed character or a
 * modifier mask, with tests that sort out modifier keys and shortcuts. A native keysym, or failing
 * that one derived from Qt's key, goes through virtualKeyForKeysym to become the code. No state is
 * kept between calls.
 */
#include "KeyTranslation.h"

#include <array>
#include <utility>

#include "Input/VirtualKeyTable.h"
#include "Models/ProtocolMessages.h"

namespace zr::viewer {

namespace {

// Qt's names of the keys that have no character, by their X keysym.
constexpr std::array<std::pair<int, std::uint32_t>, 34> qtSpecialKeys{{
    {Qt::Key_Escape, 0xff1b},
    {Qt::Key_Tab, 0xff09},
    {Qt::Key_Backtab, 0xfe20},
    {Qt::Key_Backspace, 0xff08},
    {Qt::Key_Return, 0xff0d},
    {Qt::Key_Enter, 0xff8d},
    {Qt::Key_Delete, 0xffff},
    {Qt::Key_Home, 0xff50},
    {Qt::Key_End, 0xff57},
    {Qt::Key_Left, 0xff51},
    {Qt::Key_Up, 0xff52},
    {Qt::Key_Right, 0xff53},
    {Qt::Key_Down, 0xff54},
    {Qt::Key_PageUp, 0xff55},
    {Qt::Key_PageDown, 0xff56},
    {Qt::Key_Shift, keysym::shiftL},
    {Qt::Key_Control, keysym::controlL},
    {Qt::Key_Meta, keysym::superL},
    {Qt::Key_Alt, keysym::altL},
    {Qt::Key_CapsLock, keysym::capsLock},
    {Qt::Key_F1, 0xffbe},
    {Qt::Key_F2, 0xffbf},
    {Qt::Key_F3, 0xffc0},
    {Qt::Key_F4, 0xffc1},
    {Qt::Key_F5, 0xffc2},
    {Qt::Key_F6, 0xffc3},
    {Qt::Key_F7, 0xffc4},
    {Qt::Key_F8, 0xffc5},
    {Qt::Key_F9, 0xffc6},
    {Qt::Key_F10, 0xffc7},
    {Qt::Key_F11, 0xffc8},
    {Qt::Key_F12, 0xffc9},
    {Qt::Key_Insert, 0xff63},
    {Qt::Key_Help, 0xff6a},
}};

std::optional<std::uint32_t> keysymForQtKey(int qtKey)
{
    // Printable ASCII: Qt's key is the keysym (letters upper-cased, which the table knows).
    if (qtKey >= 0x20 && qtKey <= 0x7e) {
        return static_cast<std::uint32_t>(qtKey);
    }
    for (const auto& [key, keysym] : qtSpecialKeys) {
        if (key == qtKey) {
            return keysym;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::uint16_t> virtualKeyForKey(std::uint32_t nativeKeysym, int qtKey)
{
    // A native keysym outranks Qt's key, which is not consulted even when the table lacks the
    // keysym. The empty result then lets the canvas send the character as text.
    if (nativeKeysym != 0) {
        if (auto code = virtualKeyForKeysym(nativeKeysym)) {
            return code;
        }
        // Alt with Shift gives Meta_L on many layouts; it is still the Alt key.
        if (nativeKeysym == 0xffe7 || nativeKeysym == 0xffe8) {
            return virtualKeyForKeysym(keysym::altL);
        }
        return std::nullopt;
    }
    if (auto keysym = keysymForQtKey(qtKey)) {
        return virtualKeyForKeysym(*keysym);
    }
    return std::nullopt;
}

QString textForKeysym(std::uint32_t keysym)
{
    char32_t codePoint = 0;
    // The gap from 0x7f to 0x9f leaves out control characters.
    if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) {
        codePoint = keysym;
    } else if (keysym >= 0x010000a0 && keysym <= 0x0110ffff) {
        // Unicode keysyms are the code point plus 0x01000000, so 0x010020ac gives 0x20ac, the euro
        // sign.
        codePoint = keysym - 0x01000000;
    }
    // Zero means neither range matched; surrogates fall within the Unicode range but are no
    // characters on their own.
    if (codePoint == 0 || (codePoint >= 0xd800 && codePoint <= 0xdfff)) {
        return {};
    }
    return QString::fromUcs4(&codePoint, 1);
}

std::uint64_t remoteModifierMask(Qt::KeyboardModifiers modifiers, bool capsLock)
{
    // Qt's modifiers have no caps lock bit, so the caller passes that state in.
    std::uint64_t mask = capsLock ? RemoteInputEvent::capsLockFlag : 0;
    if (modifiers & Qt::ShiftModifier) {
        mask |= RemoteInputEvent::shiftFlag;
    }
    if (modifiers & Qt::ControlModifier) {
        mask |= RemoteInputEvent::controlFlag;
    }
    if (modifiers & Qt::AltModifier) {
        mask |= RemoteInputEvent::optionFlag;
    }
    if (modifiers & Qt::MetaModifier) {
        mask |= RemoteInputEvent::commandFlag;
    }
    return mask;
}

bool isModifierKey(std::uint16_t virtualKey)
{
    // Both ends count: 0x36 is a command key and 0x3E a control key in the canvas's
    // modifierFlagOf.
    return virtualKey >= 0x36 && virtualKey <= 0x3E;
}

bool isLocalShortcutKey(const QString& lowered)
{
    return lowered == QLatin1String("q") || lowered == QLatin1String("m") || lowered == QLatin1String("h");
}

bool isForwardedShortcutKey(const QString& lowered)
{
    static const QString keys = QStringLiteral("vcxazsfrtl");
    // The size test comes first because the canvas passes an empty string for keys other than
    // letters, and front() needs a character.
    return lowered.size() == 1 && keys.contains(lowered.front());
}

} // namespace zr::viewer
