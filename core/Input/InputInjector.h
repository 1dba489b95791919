#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "Models/InputDevice.h"
#include "Models/ProtocolMessages.h"
#include "Support/ThreadSafety.h"

namespace zr {

// Replays a controller's input events on this host's display. Disabled until a hosted
// session enables it; disabling releases every key and button it still holds, so that a
// session that ends mid-press leaves nothing stuck down.
class InputInjector {
public:
    using DeviceFactory = std::function<std::unique_ptr<InputDevice>()>;

    // Wheel clicks are posted once the scroll amounts add up to this many pixels per click.
    static constexpr int pixelsPerWheelClick = 10;
    // Scroll amounts are clamped to this many pixels either way.
    static constexpr double maxScrollPixels = 500;
    // Longer text input (UTF-8 bytes) is refused: it is typed key by key.
    static constexpr std::size_t maxTextInputBytes = 4096;

    // The device is opened on the first event injected while enabled (and tried again on the
    // next one while the factory returns nothing, which means the host cannot inject: no
    // display or no XTEST).
    explicit InputInjector(DeviceFactory deviceFactory);
    ~InputInjector();
    InputInjector(const InputInjector&) = delete;
    InputInjector& operator=(const InputInjector&) = delete;

    // Disabling releases what injected events still hold down.
    void setEnabled(bool enabled);
    bool isEnabled() const;

    // Posts the events for one input event; true when they were posted. Never throws.
    bool inject(const RemoteInputEvent& event);

private:
    using Keycode = InputDevice::Keycode;

    InputDevice* device() REQUIRES(deviceLock_);
    bool injectOn(InputDevice& device, const RemoteInputEvent& event) REQUIRES(deviceLock_);
    bool pressButton(InputDevice& device, int button, bool press) REQUIRES(deviceLock_);
    bool key(InputDevice& device, std::uint16_t virtualKey, bool press, std::uint64_t flags) REQUIRES(deviceLock_);
    bool scroll(InputDevice& device, double deltaY, double deltaX) REQUIRES(deviceLock_);
    bool text(InputDevice& device, const std::string& text) REQUIRES(deviceLock_);
    bool applyModifiers(InputDevice& device, std::uint64_t flags, bool withCapsLock) REQUIRES(deviceLock_);
    void releaseAll(InputDevice& device) REQUIRES(deviceLock_);

    mutable Mutex lock_; // for enabled_ only
    bool enabled_ GUARDED_BY(lock_) = false;

    // Serialises everything that touches the device, so that a release at disable cannot
    // overtake a press still being posted.
    Mutex deviceLock_;
    DeviceFactory factory_ GUARDED_BY(deviceLock_);
    std::unique_ptr<InputDevice> device_ GUARDED_BY(deviceLock_);
    std::set<Keycode> heldKeys_ GUARDED_BY(deviceLock_);
    // modifier flag -> the key pressed for it
    std::map<std::uint64_t, Keycode> heldModifiers_ GUARDED_BY(deviceLock_);
    std::set<int> heldButtons_ GUARDED_BY(deviceLock_);
    int scrollRemainderY_ GUARDED_BY(deviceLock_) = 0;
    int scrollRemainderX_ GUARDED_BY(deviceLock_) = 0;
    bool unknownKeyLogged_ GUARDED_BY(deviceLock_) = false;
};

} // namespace zr
