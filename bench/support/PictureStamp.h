#pragma once

#include <cstdint>
#include <optional>

#include "Models/VideoImage.h"
#include "support/XvfbServer.h"

namespace zr::bench {

// A number drawn on the screen as a row of black and white squares (the number's 16 bits,
// then their complement, as a check), read back from the picture the viewer gets. The
// squares are macroblock-sized and aligned, so the encoder keeps them readable.
struct PictureStamp {
    static constexpr int side = 16;
    static constexpr int bits = 16;
    int x = 0;
    int y = 0;

    int width() const { return side * bits * 2; }

    void draw(test::X11Painter& painter, std::uint16_t value) const
    {
        for (int bit = 0; bit < bits * 2; ++bit) {
            const bool set = ((value >> (bit % bits)) & 1U) != (bit >= bits ? 1U : 0U);
            const std::uint8_t level = set ? 255 : 0;
            painter.fill(x + bit * side, y, side, side, level, level, level);
        }
    }

    // The number, or nothing when the picture shows no whole stamp (a picture taken while it
    // was being drawn, another content).
    std::optional<std::uint16_t> read(const VideoImage& picture) const
    {
        if (picture.width < x + width() || picture.height < y + side) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        std::uint32_t complement = 0;
        for (int bit = 0; bit < bits * 2; ++bit) {
            const std::uint8_t* pixel = picture.pixel(x + bit * side + side / 2, y + side / 2);
            const bool set = pixel[0] + pixel[1] + pixel[2] > 3 * 128;
            (bit < bits ? value : complement) |= (set ? 1U : 0U) << (bit % bits);
        }
        if ((value ^ complement) != 0xFFFFU) {
            return std::nullopt;
        }
        return static_cast<std::uint16_t>(value);
    }
};

} // namespace zr::bench
