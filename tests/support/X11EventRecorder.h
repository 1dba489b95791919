#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zr::test {

// A full-screen window that records the pointer, button, wheel and key events it receives,
// with the input focus on it. Key events carry the keysym their keycode has in their modifier
// state: by default in the mapping the server has when the events are taken; read as a
// client reads them, in the mapping the recorder had when it handled the event.
class X11EventRecorder {
public:
    enum class Reading {
        // Events are read when taken, with the mapping the server has then.
        whenTaken,
        // A thread reads events as they come and, like a toolkit, reads the keyboard mapping
        // again when the server says it changed, so a key is read with the mapping the
        // server had when the recorder got to its change (possibly later than the key).
        asAClient,
    };

    struct Event {
        enum class Type { motion, buttonPress, buttonRelease, keyPress, keyRelease };
        Type type;
        int x = 0; // in root coordinates
        int y = 0;
        int button = 0;
        std::uint32_t keysym = 0;
        std::uint16_t state = 0; // modifier and button mask before the event
        int clickCount = 0; // presses of this button in a row, as toolkits count them
    };

    static constexpr std::uint16_t shiftMask = 1;
    static constexpr std::uint16_t lockMask = 2;
    static constexpr std::uint16_t controlMask = 4;

    static std::unique_ptr<X11EventRecorder> connect(const std::string& display, Reading reading = Reading::whenTaken);
    ~X11EventRecorder();
    X11EventRecorder(const X11EventRecorder&) = delete;
    X11EventRecorder& operator=(const X11EventRecorder&) = delete;

    // Waits for the server to finish what it was sent so far, then returns the events
    // received since the last call.
    std::vector<Event> take();
    // True when no key and no pointer button is down on the server.
    bool nothingHeld();
    // The server's keyboard mapping, every keysym of every keycode.
    std::vector<std::uint32_t> keyboardMapping();
    // What the key events typed: the characters of their keysyms, in order.
    static std::string typedText(const std::vector<Event>& events);

private:
    struct State;
    explicit X11EventRecorder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace zr::test
