/*
 * Packs one X display's capture, input and health checks into callables for later use. The input
 * and check lambdas hold their own copy of the display name, so they outlive the caller's string,
 * and they connect afresh at each call, so an answer reflects the display at that moment.
 */
#include "Platform/PlatformDefaults.h"

#include "Platform/X11ScreenCapture.h"
#include "Platform/XTestInput.h"
#include "Support/Log.h"

namespace zr {

namespace {

const Log platformDefaultsLog("platform");

bool captureWorks(const std::string& displayName)
{
    auto capture = X11ScreenCapture::connect(displayName);
    if (!capture || !capture->display()) {
        return false;
    }
    // Grabs a real picture, since a display can accept the connection and still fail to deliver
    // one.
    BgrxView picture{};
    return capture->grab(picture) == CaptureStatus::ok;
}

} // namespace

PlatformDefaults x11PlatformDefaults(const std::string& displayName)
{
    return {
        .captureSource = X11ScreenCapture::factory(displayName),
        .inputDevice = [displayName]() -> std::unique_ptr<InputDevice> {
            std::string why;
            auto device = XTestInput::connect(displayName, why);
            if (!device) {
                platformDefaultsLog.warning("no input injection: ", why);
            }
            return device;
        },
        .screenRecordingWorks = [displayName] { return captureWorks(displayName); },
        .inputInjectionWorks =
            [displayName] {
                std::string why;
                const bool available = xtestAvailable(displayName, why);
                if (!available) {
                    platformDefaultsLog.info("input cannot be injected: ", why);
                }
                return available;
            },
    };
}

} // namespace zr
