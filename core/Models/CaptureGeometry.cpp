/*
 * Turns display sizes, bit rates and quality values into numbers the capture and encoding steps
 * accept, clamping out-of-range input instead of failing.
 */
#include "Models/CaptureGeometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zr {

namespace {

// Even and within what every picture buffer of ours can address.
constexpr std::int64_t largestDimension = 1 << 16;

// Clearing the lowest bit rounds down to even: 1081 becomes 1080. The cap is itself even.
int evenAtLeast16(std::int64_t value)
{
    if (value < 16) {
        return 16;
    }
    return static_cast<int>(std::min(value, largestDimension) & ~std::int64_t{1});
}

} // namespace

CaptureSize captureDimensions(const DisplayDescription& display, QualityPreset preset)
{
    // For a 1440x900 display with a 2880-pixel mode and the balanced preset, the base is 2880, the
    // width is capped to 1600, and the height is 1600 * 0.625 = 1000.
    const std::int64_t modeWidth = display.modePixelWidth > 0 ? display.modePixelWidth : display.width;
    const std::int64_t baseWidth = std::max(display.width, modeWidth);
    const int width = baseWidth < 16 ? 16 : evenAtLeast16(std::min(maxWidth(preset), baseWidth));
    const double factor = display.width > 0 ? static_cast<double>(display.height) / static_cast<double>(display.width)
                                            : static_cast<double>(display.height);
    // The product is clamped before the conversion: a degenerate display must not overflow.
    const double scaled = std::clamp(std::trunc(width * factor), 0.0, static_cast<double>(largestDimension));
    return {width, evenAtLeast16(static_cast<std::int64_t>(scaled))};
}

int normalisedEncoderDimension(std::int64_t value)
{
    return evenAtLeast16(value);
}

std::int64_t encoderMaxBytesPerSecond(std::int64_t bitrateBps)
{
    return bitrateBps < 512'000 ? 128'000 : bitrateBps / 4;
}

int jpegQualityPercent(double quality)
{
    // NaN and infinities are caught first, as lround has no defined result for them.
    if (!std::isfinite(quality)) {
        return 100;
    }
    return static_cast<int>(std::clamp(std::lround(quality * 100.0), 1L, 100L));
}

} // namespace zr
