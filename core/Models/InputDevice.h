#pragma once

#include <cstdint>
#include <optional>

namespace zr {

// A rectangle of the host's screen in its global pixel coordinates (y grows downwards).
struct ScreenArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const ScreenArea&) const = default;
};

// The host's synthetic pointer and keyboard, as the input injector drives them. Keys are
// named by X keysyms; keycodes are the server's. Calls come from one thread at a time.
class InputDevice {
public:
    using Keycode = std::uint8_t;
    using Keysym = std::uint32_t;

    virtual ~InputDevice() = default;

    // The area positions are relative to (the first monitor, the one capture sends); nothing
    // when the display cannot be reached.
    virtual std::optional<ScreenArea> screenArea() = 0;

    // Each returns false when the request could not be sent.
    virtual bool moveTo(int x, int y) = 0;
    // 1 left, 2 middle, 3 right, 4 to 7 the wheels (up, down, left, right).
    virtual bool button(int button, bool press) = 0;
    virtual bool key(Keycode keycode, bool press) = 0;

    // A keycode that gives the keysym in the server's current keyboard mapping, without
    // modifiers; nothing when none does.
    virtual std::optional<Keycode> keycodeFor(Keysym keysym) = 0;
    // Binds the keysym to a keycode that has none (reusing one already bound to it); nothing
    // when no spare keycode is free. A spare keycode that is held down is not taken.
    virtual std::optional<Keycode> bindSpare(Keysym keysym) = 0;
    // Gives every spare keycode bound by bindSpare() its empty mapping back.
    virtual void restoreSpares() = 0;

    // Whether Caps Lock is on; nothing when the server cannot say.
    virtual std::optional<bool> capsLockOn() = 0;

    // Sends what is queued soon, without waiting for the server.
    virtual void flush() = 0;
};

} // namespace zr
