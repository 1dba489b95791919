#pragma once

#include <memory>
#include <string>

#include "Models/CaptureSource.h"

namespace zr {

// Captures the first RandR monitor of an X display (the whole root window when RandR lists
// none) with MIT-SHM, and draws the XFixes cursor image in. Pixels come as the server keeps
// a 24-bit TrueColor screen: B, G, R, X in memory.
class X11ScreenCapture final : public CaptureSource {
public:
    // Connects to the display ($DISPLAY when empty); nothing when it cannot be reached or its
    // pixel layout is not 32-bit BGRX.
    static std::unique_ptr<X11ScreenCapture> connect(const std::string& displayName = {});
    // A factory for the capture engine that throws CaptureError::permissionDenied when the
    // display cannot be reached.
    static CaptureSourceFactory factory(std::string displayName = {});

    ~X11ScreenCapture() override;
    X11ScreenCapture(const X11ScreenCapture&) = delete;
    X11ScreenCapture& operator=(const X11ScreenCapture&) = delete;

    std::optional<DisplayDescription> display() override;
    CaptureStatus grab(BgrxView& picture) override;
    std::string lastError() const override;

    bool usesSharedMemory() const;

private:
    struct State;
    explicit X11ScreenCapture(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace zr
