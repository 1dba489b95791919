/*
 * Paints an X display from a background thread until the object is destroyed. The constructor
 * connects and starts the thread only if that worked, which ok reports; the destructor raises the
 * shared stop flag and joins, so it may wait for the current round to finish.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "support/XvfbServer.h"

namespace zr::bench {

// Keeps the screen moving: bars sliding across a background whose colour drifts, redrawn
// about 120 times a second on its own X connection.
class MovingContent {
public:
    MovingContent(const std::string& display, int width, int height)
        : painter_(test::X11Painter::connect(display))
        , width_(width)
        , height_(height)
    {
        if (painter_) {
            // Started in the body, when stop_, declared after thread_, is already initialised for
            // run to read.
            thread_ = std::thread([this] { run(); });
        }
    }
    ~MovingContent()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    MovingContent(const MovingContent&) = delete;
    MovingContent& operator=(const MovingContent&) = delete;

    bool ok() const { return painter_ != nullptr; }

private:
    void run()
    {
        for (int frame = 0; !stop_; ++frame) {
            const auto shade = static_cast<std::uint8_t>(frame % 256);
            painter_->fill(0, 0, width_, height_, shade, static_cast<std::uint8_t>(255 - shade), 90);
            for (int bar = 0; bar < 24; ++bar) {
                // Bars advance 3 to 7 pixels a round: at frame 10, bar 2 stands at 10 * 5 + 2 * 97
                // = 244 on a 1920-wide screen.
                const int x = (frame * (3 + bar % 5) + bar * 97) % width_;
                const int y = (bar * 45) % height_;
                painter_->fill(x, y, 160, 40, static_cast<std::uint8_t>(bar * 10), static_cast<std::uint8_t>(frame * 7),
                    static_cast<std::uint8_t>(200 - bar * 5));
            }
            painter_->sync();
            // The pause alone caps the rate at 125 rounds a second; drawing time lowers it.
            std::this_thread::sleep_for(std::chrono::milliseconds(8));
        }
    }

    std::unique_ptr<test::X11Painter> painter_;
    const int width_;
    const int height_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

} // namespace zr::bench
