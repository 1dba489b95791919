/*
 * Turns remote input events into pointer, button and key calls on an InputDevice, and records what
 * it has pressed so that it can let go of it later. inject() takes deviceLock_, checks the enabled
 * flag, opens the device if there is none yet and passes the event to injectOn(), which branches
 * by kind. Held keys, modifiers, buttons and scroll remainders carry over from one event to the
 * next, until disabling clears them. Where both locks are held, deviceLock_ was taken first, so
 * code holding lock_ must not take deviceLock_.
 */
#include "Input/InputInjector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "Input/VirtualKeyTable.h"
#include "Support/Log.h"

namespace zr {

namespace {

const Log inputInjectorLog("input");

using Kind = RemoteInputEvent::Kind;

constexpr int leftButton = 1;
constexpr int rightButton = 3;
// Core X has no scroll event: one wheel click is a press and release of a button from 4 to 7.
constexpr int wheelUp = 4;
constexpr int wheelDown = 5;
constexpr int wheelLeft = 6;
constexpr int wheelRight = 7;

struct Modifier {
    std::uint64_t flag;
    std::uint32_t keysym;
};
// Each flag stands for one left-hand key. An event for a right-hand modifier ends up here too, so
// Shift_R with the shift flag set presses Shift_L.
constexpr std::array modifiers{
    Modifier{RemoteInputEvent::shiftFlag, keysym::shiftL},
    Modifier{RemoteInputEvent::controlFlag, keysym::controlL},
    Modifier{RemoteInputEvent::optionFlag, keysym::altL},
    Modifier{RemoteInputEvent::commandFlag, keysym::superL},
};

bool isModifierKeysym(std::uint32_t keysym)
{
    // Caps_Lock (0xffe5) lies in this range and so goes through the flags; Num_Lock (0xff7f) does
    // not and is pressed like an ordinary key.
    return keysym >= 0xffe1 && keysym <= 0xffee; // Shift_L ... Hyper_R
}

// 0 to 1; NaN counts as 0.
double unit(double value)
{
    return value > 0 ? std::min(value, 1.0) : 0.0;
}

// The pixel of the area a normalised position falls on; the far edge is its last pixel.
int pixel(int origin, int length, double normalized)
{
    // The small addition makes up for products that land just under a whole number: 0.29 * 100
    // gives 28.999999999999996, which floor alone would turn into 28 instead of 29.
    const double offset = std::floor(unit(normalized) * length + 1e-6);
    // Position 1.0 on a width of 1920 gives offset 1920, which is clamped to 1919. The inner max
    // keeps the clamp's bounds in order when the length is 0, and the result is then the origin.
    return origin + std::clamp(static_cast<int>(offset), 0, std::max(length - 1, 0));
}

// Clamped to the scroll limit and truncated toward zero; NaN counts as 0.
int wheelPixels(double delta)
{
    // NaN passes through std::clamp unchanged, and converting it to int is undefined, so it has to
    // be caught first.
    if (std::isnan(delta)) {
        return 0;
    }
    return static_cast<int>(
        std::trunc(std::clamp(delta, -InputInjector::maxScrollPixels, InputInjector::maxScrollPixels)));
}

// Adds pixels to a remainder and returns the whole clicks it now holds. A change of direction
// drops what was left of the other one.
int wheelClicks(int& remainder, int pixels)
{
    if ((pixels > 0 && remainder < 0) || (pixels < 0 && remainder > 0)) {
        remainder = 0;
    }
    // With 7 left over, 5 more pixels make 12: one click, 2 kept. Division truncates toward zero,
    // so -25 gives -2 clicks and keeps -5.
    remainder += pixels;
    const int clicks = remainder / InputInjector::pixelsPerWheelClick;
    remainder -= clicks * InputInjector::pixelsPerWheelClick;
    return clicks;
}

// Decodes UTF-8; false for a malformed sequence.
bool decodeUtf8(const std::string& text, std::vector<std::uint32_t>& codePoints)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        int length = 0;
        std::uint32_t value = 0;
        // C0 and C1 could only begin overlong forms and F5 upward would pass 0x10FFFF, so they are
        // refused below together with stray continuation bytes.
        if (lead < 0x80) {
            length = 1;
            value = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            value = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            value = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            value = lead & 0x07u;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        if (i + static_cast<std::size_t>(length) > text.size()) {
            return false;
        }
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(text[i + static_cast<std::size_t>(k)]);
            if ((next & 0xC0u) != 0x80u) {
                return false;
            }
            // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends
            // as 0x20AC.
            value = (value << 6) | (next & 0x3Fu);
        }
        // Two-byte forms need no check here, as a lead of C2 or more already gives at least 0x80.
        const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
        if (overlong || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return false;
        }
        codePoints.push_back(value);
        i += static_cast<std::size_t>(length);
    }
    return true;
}

bool isControl(std::uint32_t codePoint)
{
    return codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0);
}

// The keysym that types a character: Latin-1 keysyms are the code points themselves, the
// rest are the code point with bit 24 set.
std::uint32_t keysymForCharacter(std::uint32_t codePoint)
{
    if ((codePoint >= 0x20 && codePoint <= 0x7E) || (codePoint >= 0xA0 && codePoint <= 0xFF)) {
        return codePoint;
    }
    return 0x01000000u | codePoint;
}

} // namespace

InputInjector::InputInjector(DeviceFactory deviceFactory) : factory_(std::move(deviceFactory))
{
}

InputInjector::~InputInjector()
{
    MutexLock device(deviceLock_);
    if (device_) {
        releaseAll(*device_);
    }
}

void InputInjector::setEnabled(bool enabled)
{
    {
        // lock_ is let go before deviceLock_ is taken: inject() takes them in the opposite order,
        // and holding both here could deadlock.
        MutexLock lock(lock_);
        enabled_ = enabled;
    }
    if (!enabled) {
        // An inject() that read the flag before the change finishes first; the next one sees it.
        MutexLock device(deviceLock_);
        if (device_) {
            releaseAll(*device_);
        }
        scrollRemainderX_ = 0;
        scrollRemainderY_ = 0;
    }
}

bool InputInjector::isEnabled() const
{
    MutexLock lock(lock_);
    return enabled_;
}

bool InputInjector::inject(const RemoteInputEvent& event)
{
    MutexLock device(deviceLock_);
    // Read with deviceLock_ held. If it were read earlier, a disable could finish its releases in
    // between and this event's press would stay down.
    if (!isEnabled()) {
        return false;
    }
    InputDevice* input = this->device();
    if (input == nullptr) {
        return false;
    }
    const bool posted = injectOn(*input, event);
    // Flushed after a failure too, since modifier changes or a move may have been posted before
    // the step that failed.
    input->flush();
    return posted;
}

InputDevice* InputInjector::device()
{
    if (!device_ && factory_) {
        device_ = factory_();
    }
    return device_.get();
}

bool InputInjector::injectOn(InputDevice& device, const RemoteInputEvent& event)
{
    // Without a screen area the event is dropped whatever its kind, key presses included.
    const std::optional<ScreenArea> area = device.screenArea();
    if (!area) {
        return false;
    }
    const int x = pixel(area->x, area->width, event.normalizedX);
    const int y = pixel(area->y, area->height, event.normalizedY);
    switch (event.kind) {
    case Kind::mouseMove:
        return device.moveTo(x, y);
    case Kind::leftMouseDown:
    case Kind::leftMouseUp:
    case Kind::rightMouseDown:
    case Kind::rightMouseUp: {
        // X has no click count: clients count presses that follow each other closely at one
        // spot, so the presses of a double click go out as they come.
        const bool press = event.kind == Kind::leftMouseDown || event.kind == Kind::rightMouseDown;
        const int button
            = event.kind == Kind::leftMouseDown || event.kind == Kind::leftMouseUp ? leftButton : rightButton;
        // The order matters: modifiers and position must be in place before the button changes, or
        // the click would land elsewhere or without its Shift. The first failure stops the rest.
        return applyModifiers(device, event.modifierFlags, false) && device.moveTo(x, y)
            && pressButton(device, button, press);
    }
    case Kind::leftMouseDragged:
        return applyModifiers(device, event.modifierFlags, false) && device.moveTo(x, y);
    case Kind::scroll:
        return scroll(device, event.deltaY, event.deltaX);
    case Kind::keyDown:
    case Kind::keyUp:
        return key(device, event.keyCode, event.kind == Kind::keyDown, event.modifierFlags);
    case Kind::flagsChanged:
        return applyModifiers(device, event.modifierFlags, true);
    case Kind::textInput:
        if (!event.unicodeText || event.unicodeText->empty()) {
            return false;
        }
        return text(device, *event.unicodeText);
    }
    return false;
}

bool InputInjector::pressButton(InputDevice& device, int button, bool press)
{
    if (press && heldButtons_.contains(button)) {
        // The release got lost on the way; without it the press would not count as a new one.
        device.button(button, false);
    }
    // The record changes only once the device has accepted the call, so a button whose release
    // failed is still let go by releaseAll().
    if (!device.button(button, press)) {
        return false;
    }
    if (press) {
        heldButtons_.insert(button);
    } else {
        heldButtons_.erase(button);
    }
    return true;
}

bool InputInjector::key(InputDevice& device, std::uint16_t virtualKey, bool press, std::uint64_t flags)
{
    const std::optional<std::uint32_t> keysym = keysymForVirtualKey(virtualKey);
    if (!keysym) {
        // Only the first unknown code is logged in the injector's lifetime, so a repeating key
        // cannot flood the log.
        if (!std::exchange(unknownKeyLogged_, true)) {
            inputInjectorLog.warning("a key event with the unknown key code ", virtualKey, " was ignored");
        }
        return false;
    }
    if (isModifierKeysym(*keysym)) {
        // A modifier key is pressed or released through the flags it comes with.
        return applyModifiers(device, flags, true);
    }
    if (!applyModifiers(device, flags, true)) {
        return false;
    }
    std::optional<Keycode> keycode = device.keycodeFor(*keysym);
    if (!keycode) {
        keycode = device.bindSpare(*keysym);
    }
    if (!keycode) {
        return false;
    }
    if (!device.key(*keycode, press)) {
        return false;
    }
    if (press) {
        heldKeys_.insert(*keycode);
    } else {
        heldKeys_.erase(*keycode);
    }
    return true;
}

// Posts only the difference between the flags and heldModifiers_: with Shift held and only the
// control flag set, Shift is released and Control pressed. Each change is recorded as it succeeds,
// so after a failure the next call carries on from the true state.
bool InputInjector::applyModifiers(InputDevice& device, std::uint64_t flags, bool withCapsLock)
{
    for (const Modifier& modifier : modifiers) {
        const bool wanted = (flags & modifier.flag) != 0;
        const auto held = heldModifiers_.find(modifier.flag);
        if (wanted && held == heldModifiers_.end()) {
            const std::optional<Keycode> keycode = device.keycodeFor(modifier.keysym);
            if (!keycode || !device.key(*keycode, true)) {
                return false;
            }
            heldModifiers_.emplace(modifier.flag, *keycode);
        } else if (!wanted && held != heldModifiers_.end()) {
            // Releases the keycode stored at the press instead of looking it up again, so a keymap
            // changed meanwhile cannot leave the pressed key down.
            if (!device.key(held->second, false)) {
                return false;
            }
            heldModifiers_.erase(held);
        }
    }
    // Caps Lock is a toggle, so it is tapped only when its state differs from the flag, and left
    // alone when the state is unknown. It is not recorded as held.
    if (withCapsLock) {
        const bool wanted = (flags & RemoteInputEvent::capsLockFlag) != 0;
        const std::optional<bool> on = device.capsLockOn();
        if (on && *on != wanted) {
            const std::optional<Keycode> keycode = device.keycodeFor(keysym::capsLock);
            if (!keycode || !device.key(*keycode, true) || !device.key(*keycode, false)) {
                return false;
            }
        }
    }
    return true;
}

bool InputInjector::scroll(InputDevice& device, double deltaY, double deltaX)
{
    // A deltaY of 25 with nothing left over gives two clicks of button 4 and keeps 5. The clamp to
    // 500 pixels limits one event to 50 clicks per axis.
    const int vertical = wheelClicks(scrollRemainderY_, wheelPixels(deltaY));
    const int horizontal = wheelClicks(scrollRemainderX_, wheelPixels(deltaX));
    const auto clicks = [&](int count, int positive, int negative) {
        const int button = count > 0 ? positive : negative;
        for (int i = 0; i < std::abs(count); ++i) {
            if (!device.button(button, true) || !device.button(button, false)) {
                return false;
            }
        }
        return true;
    };
    return clicks(vertical, wheelUp, wheelDown) && clicks(horizontal, wheelLeft, wheelRight);
}

bool InputInjector::text(InputDevice& device, const std::string& text)
{
    if (text.size() > maxTextInputBytes) {
        inputInjectorLog.warning("text input of ", text.size(), " bytes was refused (at most ", maxTextInputBytes, ")");
        return false;
    }
    std::vector<std::uint32_t> codePoints;
    // The whole text is decoded and checked before the first key goes out, so refused text types
    // nothing.
    if (!decodeUtf8(text, codePoints)) {
        inputInjectorLog.warning("text input that is not UTF-8 was refused");
        return false;
    }
    for (const std::uint32_t codePoint : codePoints) {
        if (isControl(codePoint) && codePoint != '\n' && codePoint != '\r' && codePoint != '\t') {
            inputInjectorLog.warning("text input with the control character ", codePoint, " was refused");
            return false;
        }
    }
    // Text carries no modifier flags: a held Control would turn letters into shortcuts.
    if (!applyModifiers(device, 0, false)) {
        return false;
    }
    // Each key is pressed and released at once and never enters heldKeys_. A failure stops here
    // with the earlier characters already typed.
    for (const std::uint32_t codePoint : codePoints) {
        std::optional<Keycode> keycode;
        if (codePoint == '\n' || codePoint == '\r') {
            keycode = device.keycodeFor(keysym::returnKey);
        } else if (codePoint == '\t') {
            keycode = device.keycodeFor(keysym::tab);
        }
        if (!keycode) {
            // A key of the keyboard's own is used as it is; only the rest need a binding, whose
            // every change a client has to catch up with.
            const std::uint32_t keysym = keysymForCharacter(codePoint);
            keycode = device.keycodeFor(keysym);
            if (!keycode) {
                keycode = device.bindSpare(keysym);
            }
        }
        if (!keycode || !device.key(*keycode, true) || !device.key(*keycode, false)) {
            return false;
        }
    }
    return true;
}

// Results are ignored and the records cleared regardless, so a second call posts no releases.
// Spares are restored after the keys are up, as a held key may sit on a code from bindSpare(). The
// flush is needed because setEnabled() and the destructor do none.
void InputInjector::releaseAll(InputDevice& device)
{
    for (const Keycode keycode : heldKeys_) {
        device.key(keycode, false);
    }
    heldKeys_.clear();
    for (const auto& entry : heldModifiers_) {
        device.key(entry.second, false);
    }
    heldModifiers_.clear();
    for (const int button : heldButtons_) {
        device.button(button, false);
    }
    heldButtons_.clear();
    device.restoreSpares();
    device.flush();
}

} // namespace zr
