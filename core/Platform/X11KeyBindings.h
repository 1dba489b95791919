#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zr {

// What a key press in one window typed, read at the moment of the press. Typing tools bind a
// spare keycode to a character for a moment and take the binding back right after the press:
// a busy program that reads the keyboard mapping when it gets to the server's notice reads it
// after the binding is gone (or already bound to the next character). A thread with a
// connection of its own reads each changed binding as soon as the server announces it and
// notes, for each press in the window, the keysym its keycode had then.
class X11KeyBindings {
public:
    // Watches presses in `window` (an X window id) on the display ($DISPLAY when empty).
    static std::unique_ptr<X11KeyBindings> watch(
        const std::string& displayName, std::uint32_t window, std::string& why);
    ~X11KeyBindings();
    X11KeyBindings(const X11KeyBindings&) = delete;
    X11KeyBindings& operator=(const X11KeyBindings&) = delete;

    // Whether the keycode was a spare key bound or unbound while the watch ran.
    bool rebound(std::uint8_t keycode) const;

    // The keysym the press of `keycode` at server time `time` was made with, for a rebound
    // keycode (0 when it had none then). Waits until the watch
    // has read everything the server sent before this call (a bounded wait). Nothing for a
    // keycode never rebound or a press the watch did not see.
    std::optional<std::uint32_t> pressedKeysym(std::uint8_t keycode, std::uint32_t time);

private:
    struct State;
    explicit X11KeyBindings(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace zr
