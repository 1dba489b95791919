#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Models/CaptureSource.h"
#include "Models/VideoImage.h"
#include "Platform/VideoPicture.h"

namespace zr::test {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
};

// Saturated colours, where a BT.601 and a BT.709 matrix disagree most, and a mid grey.
inline constexpr std::array<Rgb, 4> quadrantColours{{{230, 20, 30}, {20, 200, 40}, {30, 40, 220}, {128, 128, 128}}};

// A BGRX picture split into four quadrants of quadrantColours (top left, top right, bottom
// left, bottom right).
VideoImage quadrantPicture(int width, int height);
// The centre of quadrant `index` of a picture of that size.
std::pair<int, int> quadrantCentre(int width, int height, int index);

Rgb pixelAt(const VideoImage& image, int x, int y);
Rgb pixelAt(BgrxView image, int x, int y);
int channelDistance(Rgb a, Rgb b);
std::string describe(Rgb colour);

// I420 (BT.709, limited range) of a BGRX picture of even size, through the product's converter.
std::shared_ptr<YuvPicture> toI420(const VideoImage& image);

// A capture source whose picture, display and failures the test controls, also after the
// engine has taken ownership of it (the test keeps the shared Control).
class SyntheticCaptureSource final : public CaptureSource {
public:
    struct Control {
        std::mutex mutex;
        VideoImage picture;
        std::optional<DisplayDescription> display;
        CaptureStatus nextStatus = CaptureStatus::ok; // returned by every grab while set
        int grabs = 0;
    };

    explicit SyntheticCaptureSource(std::shared_ptr<Control> control) : control_(std::move(control)) { }

    std::optional<DisplayDescription> display() override;
    CaptureStatus grab(BgrxView& picture) override;
    std::string lastError() const override { return "synthetic source failed"; }

    // A factory handing out sources on one shared Control, showing `picture`.
    static std::shared_ptr<Control> makeControl(VideoImage picture);

private:
    std::shared_ptr<Control> control_;
    VideoImage copy_;
};

} // namespace zr::test
