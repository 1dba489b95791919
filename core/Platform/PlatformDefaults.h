#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Models/CaptureSource.h"
#include "Models/InputDevice.h"

namespace zr {

// The pieces of this machine that hosting a session needs, made in one place: the screen
// capture and the XTEST input of an X display, and the checks of whether each works. The
// composition root hands them to the engine and the permission checks, which take what they
// are given; tests give fakes or call this with their own display.
struct PlatformDefaults {
    CaptureSourceFactory captureSource;
    // Nothing when the display cannot be reached or has no XTEST (said at warning level).
    std::function<std::unique_ptr<InputDevice>()> inputDevice;
    // Whether the display answers and a test capture works.
    std::function<bool()> screenRecordingWorks;
    // Whether the display has XTEST.
    std::function<bool()> inputInjectionWorks;
};

// For the X display of that name ($DISPLAY when empty).
PlatformDefaults x11PlatformDefaults(const std::string& displayName = {});

} // namespace zr
