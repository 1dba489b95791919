#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/PictureStamp.h"
#include "support/XvfbServer.h"

namespace zr::bench {

// Content where about half the screen changes at every redraw, 60 times a second: a column
// of text a third of the screen wide scrolling up, and a detailed picture a sixth of the
// screen in size gliding over a plain background. Every redraw also draws its number as a
// stamp, and the moment it was on the screen is kept, so that a picture the viewer gets can
// be timed from the drawing it shows.
class ScrollingContent {
public:
    using Clock = std::chrono::steady_clock;
    // Where the stamp is drawn: above the picture's path, beside the text.
    static constexpr PictureStamp stamp{.x = 656, .y = 16};

    ScrollingContent(const std::string& display, int width, int height)
        : painter_(test::X11Painter::connect(display))
        , width_(width)
        , height_(height)
    {
        if (!painter_) {
            return;
        }
        textImage_ = painter_->createImage(textWidth(), height_ * 2, textPixels());
        pictureImage_ = painter_->createImage(pictureWidth(), pictureHeight(), picturePixels());
        painter_->fill(0, 0, width_, height_, 40, 60, 90);
        painter_->sync();
        thread_ = std::thread([this] { run(); });
    }
    ~ScrollingContent()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    ScrollingContent(const ScrollingContent&) = delete;
    ScrollingContent& operator=(const ScrollingContent&) = delete;

    bool ok() const { return painter_ != nullptr; }

    // When the drawing with this stamp was last on the screen, in nanoseconds of the
    // monotonic clock; nothing if it never was.
    std::optional<std::int64_t> drawnAt(std::uint16_t value) const
    {
        std::lock_guard lock(mutex_);
        const std::int64_t time = drawn_.at(value);
        return time != 0 ? std::optional(time) : std::nullopt;
    }

private:
    int textWidth() const { return width_ / 3; }
    int pictureWidth() const { return width_ / 3; }
    int pictureHeight() const { return height_ / 2; }

    // Lines of words in a small alphabet of stroke-made letters, black on white; the second
    // half repeats the first so that any window of a screen's height can be copied at once.
    std::vector<std::uint32_t> textPixels() const
    {
        constexpr int glyphWidth = 9;
        constexpr int lineHeight = 18;
        std::mt19937 random(7);
        // Each letter: a few of the strokes a 7x11 letter is made of.
        std::vector<std::array<std::uint8_t, 7 * 11>> letters(40);
        for (auto& letter : letters) {
            letter.fill(0);
            const unsigned strokes = random() | 0x11U;
            const auto line = [&](int x0, int y0, int x1, int y1) {
                for (int step = 0; step <= 10; ++step) {
                    const int x = x0 + (x1 - x0) * step / 10;
                    const int y = y0 + (y1 - y0) * step / 10;
                    letter.at(static_cast<std::size_t>(y * 7 + x)) = 1;
                }
            };
            const int ends[][4] = {{0, 0, 0, 10}, {6, 0, 6, 10}, {3, 0, 3, 10}, {0, 0, 6, 0}, {0, 5, 6, 5},
                {0, 10, 6, 10}, {0, 0, 6, 10}, {0, 10, 6, 0}, {0, 5, 3, 0}, {3, 10, 6, 5}};
            for (std::size_t index = 0; index < std::size(ends); ++index) {
                if ((strokes >> index) & 1U) {
                    line(ends[index][0], ends[index][1], ends[index][2], ends[index][3]);
                }
            }
        }
        const int columns = textWidth();
        const int rows = height_;
        std::vector<std::uint32_t> pixels(static_cast<std::size_t>(columns) * rows * 2, 0x00F8F8F8);
        for (int top = 4; top + lineHeight <= rows; top += lineHeight) {
            const int lineEnd = columns - 8 - static_cast<int>(random() % static_cast<unsigned>(columns / 3));
            int x = 8 + (random() % 4 == 0 ? 4 * glyphWidth : 0);
            while (x + glyphWidth < lineEnd) {
                const int word = 2 + static_cast<int>(random() % 8);
                for (int count = 0; count < word && x + glyphWidth < lineEnd; ++count, x += glyphWidth) {
                    const auto& letter = letters.at(random() % letters.size());
                    for (int gy = 0; gy < 11; ++gy) {
                        for (int gx = 0; gx < 7; ++gx) {
                            if (letter.at(static_cast<std::size_t>(gy * 7 + gx)) != 0) {
                                pixels.at(static_cast<std::size_t>((top + gy + 1) * columns + x + gx + 1)) = 0x00202020;
                            }
                        }
                    }
                }
                x += glyphWidth; // the space between words
            }
        }
        std::copy_n(pixels.begin(), static_cast<std::ptrdiff_t>(columns) * rows,
            pixels.begin() + static_cast<std::ptrdiff_t>(columns) * rows);
        return pixels;
    }

    // Smooth colour waves with fine grain, as a photograph has.
    std::vector<std::uint32_t> picturePixels() const
    {
        const int columns = pictureWidth();
        const int rows = pictureHeight();
        std::mt19937 random(11);
        std::uniform_int_distribution<int> grain(-10, 10);
        std::vector<std::uint32_t> pixels(static_cast<std::size_t>(columns) * rows);
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < columns; ++x) {
                const double u = x / 37.0;
                const double v = y / 23.0;
                const auto channel = [&](double wave) {
                    return static_cast<std::uint32_t>(
                        std::clamp(128 + static_cast<int>(90 * wave) + grain(random), 0, 255));
                };
                const std::uint32_t r = channel(std::sin(u) * std::cos(v * 0.7));
                const std::uint32_t g = channel(std::sin(u * 0.5 + v));
                const std::uint32_t b = channel(std::cos(u * 0.3 - v * 0.9));
                pixels.at(static_cast<std::size_t>(y * columns + x)) = (r << 16) | (g << 8) | b;
            }
        }
        return pixels;
    }

    void run()
    {
        constexpr auto period = std::chrono::microseconds(16'667);
        constexpr int scrollPerDraw = 4;
        const int left = textWidth();
        const int top = stamp.y + PictureStamp::side + 32;
        int scroll = 0;
        int pictureX = left;
        int pictureY = top;
        int stepX = 3;
        int stepY = 2;
        auto next = Clock::now();
        for (std::uint16_t number = 1; !stop_; ++number) {
            scroll = (scroll + scrollPerDraw) % height_;
            painter_->drawImage(textImage_, 0, scroll, 0, 0, textWidth(), height_);
            const int oldX = pictureX;
            const int oldY = pictureY;
            if (pictureX + stepX < left || pictureX + stepX + pictureWidth() > width_) {
                stepX = -stepX;
            }
            if (pictureY + stepY < top || pictureY + stepY + pictureHeight() > height_) {
                stepY = -stepY;
            }
            pictureX += stepX;
            pictureY += stepY;
            painter_->drawImage(pictureImage_, 0, 0, pictureX, pictureY, pictureWidth(), pictureHeight());
            // What the picture left uncovered: a band at the side it moved away from, and one above or below.
            const int bandX = stepX > 0 ? oldX : pictureX + pictureWidth();
            painter_->fill(bandX, oldY, std::abs(stepX), pictureHeight(), 40, 60, 90);
            const int bandY = stepY > 0 ? oldY : pictureY + pictureHeight();
            painter_->fill(oldX, bandY, pictureWidth(), std::abs(stepY), 40, 60, 90);
            stamp.draw(*painter_, number);
            painter_->sync();
            {
                std::lock_guard lock(mutex_);
                drawn_.at(number)
                    = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
            }
            next += period;
            const auto now = Clock::now();
            if (next < now) {
                next = now; // a late redraw is not made up for
            }
            std::this_thread::sleep_until(next);
        }
    }

    std::unique_ptr<test::X11Painter> painter_;
    const int width_;
    const int height_;
    std::uint32_t textImage_ = 0;
    std::uint32_t pictureImage_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::int64_t> drawn_ = std::vector<std::int64_t>(65'536, 0);
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

} // namespace zr::bench
