#pragma once

#include <memory>
#include <string>

#include "Models/InputDevice.h"

namespace zr {

// The host's pointer and keyboard through the XTEST extension of an X display. Positions
// refer to the first RandR monitor, the same area the screen capture sends. Requests are
// written out by a small thread of this object, so a burst of events costs one write.
class XTestInput final : public InputDevice {
public:
    // Connects to the display ($DISPLAY when empty). Nothing, with the reason in `why`, when
    // the display cannot be reached or has no XTEST.
    static std::unique_ptr<XTestInput> connect(const std::string& displayName, std::string& why);

    // Releases what is still held and gives the spare keycodes their empty mapping back.
    ~XTestInput() override;
    XTestInput(const XTestInput&) = delete;
    XTestInput& operator=(const XTestInput&) = delete;

    std::optional<ScreenArea> screenArea() override;
    bool moveTo(int x, int y) override;
    bool button(int button, bool press) override;
    bool key(Keycode keycode, bool press) override;
    std::optional<Keycode> keycodeFor(Keysym keysym) override;
    // Takes the spare let go longest ago; one used before is bound anew only once the server
    // has carried out its release and a short rest has passed (it may wait for that), so that
    // clients that read the mapping late still read the old binding for the old key.
    std::optional<Keycode> bindSpare(Keysym keysym) override;
    void restoreSpares() override;
    std::optional<bool> capsLockOn() override;
    void flush() override;

    // Returns once the server has carried out every request sent before; false when the
    // connection is lost.
    bool sync();

private:
    struct State;
    explicit XTestInput(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Whether the display can be reached and offers XTEST; `why` says what is missing.
bool xtestAvailable(const std::string& displayName, std::string& why);

} // namespace zr
