#pragma once

#include <memory>
#include <string>

#include "Models/InputDevice.h"
#include "support/Sync.h"

namespace zr::test {

// An input device that records what the injector posts ("move x,y", "button n down",
// "key k up"); every keysym has a keycode of its own.
class RecordingInputDevice final : public InputDevice {
public:
    explicit RecordingInputDevice(std::shared_ptr<EventQueue<std::string>> posted) : posted_(std::move(posted)) { }

    std::optional<ScreenArea> screenArea() override { return ScreenArea{0, 0, 320, 240}; }
    bool moveTo(int x, int y) override
    {
        posted_->push("move " + std::to_string(x) + "," + std::to_string(y));
        return true;
    }
    bool button(int button, bool press) override
    {
        posted_->push("button " + std::to_string(button) + (press ? " down" : " up"));
        return true;
    }
    bool key(Keycode keycode, bool press) override
    {
        posted_->push("key " + std::to_string(keycode) + (press ? " down" : " up"));
        return true;
    }
    std::optional<Keycode> keycodeFor(Keysym keysym) override { return static_cast<Keycode>(8 + keysym % 240); }
    std::optional<Keycode> bindSpare(Keysym) override { return std::nullopt; }
    void restoreSpares() override { }
    std::optional<bool> capsLockOn() override { return false; }
    void flush() override { }

private:
    std::shared_ptr<EventQueue<std::string>> posted_;
};

} // namespace zr::test
