#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zr::test {

// True when ZR_REQUIRE_INTEGRATION=1: a missing service then fails a test instead of
// skipping it.
bool integrationRequired();

// A private Xvfb on a display number it picks itself (-displayfd), stopped on destruction.
// Used by the capture tests and the video benchmark; no test framework in here.
class XvfbServer {
public:
    // Nothing, with the reason in `whyNot`, when Xvfb is not installed or does not start.
    static std::unique_ptr<XvfbServer> start(int width, int height, std::string& whyNot);
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // ":N"
    const std::string& displayName() const { return display_; }

private:
    XvfbServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) { }
    pid_t pid_;
    std::string display_;
};

// Draws on a full-screen window of an X display with plain XCB requests.
class X11Painter {
public:
    static std::unique_ptr<X11Painter> connect(const std::string& display);
    ~X11Painter();
    X11Painter(const X11Painter&) = delete;
    X11Painter& operator=(const X11Painter&) = delete;

    int screenWidth() const;
    int screenHeight() const;
    void fill(int x, int y, int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b);
    // An off-screen image of 0x00RRGGBB pixels, row by row, to draw from; freed with the painter.
    std::uint32_t createImage(int width, int height, const std::vector<std::uint32_t>& pixels);
    // Copies a part of an image onto the window in one request (never seen half drawn).
    void drawImage(std::uint32_t image, int fromX, int fromY, int x, int y, int width, int height);
    void warpPointer(int x, int y);
    // Returns once the server has carried out everything sent before.
    void sync();

private:
    struct State;
    explicit X11Painter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace zr::test
