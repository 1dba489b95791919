#pragma once

#include <cstdint>

#include "Models/DeviceModels.h"

namespace zr {

struct CaptureSize {
    int width = 0;
    int height = 0;
    bool operator==(const CaptureSize&) const = default;
};

// A display as the capture source reports it: its size in logical units and the pixel width
// of its current mode (0 when it has none). On X11 both are pixels.
struct DisplayDescription {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t modePixelWidth = 0;
};

// The size a display is captured at for a preset: its pixel width capped at the preset's
// largest width, the height following the display's aspect; both even and at least 16.
CaptureSize captureDimensions(const DisplayDescription& display, QualityPreset preset);

// The encoder's side of a dimension: below 16 becomes 16, anything else rounds down to even.
int normalisedEncoderDimension(std::int64_t value);

// The most the encoder may spend in any one second, in bytes: a quarter of the bit rate
// (twice the average), never below 128,000.
std::int64_t encoderMaxBytesPerSecond(std::int64_t bitrateBps);

// TurboJPEG quality (1 to 100) for a 0-to-1 quality.
int jpegQualityPercent(double quality);

} // namespace zr
