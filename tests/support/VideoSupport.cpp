/*
 * Paints four-colour test pictures, samples and compares their pixels, and serves pictures through
 * a synthetic capture source. Pixels take four bytes in blue, green, red, filler order, which the
 * sampling helper turns back into Rgb. The source reads a Control shared with the test under its
 * mutex, so the test may change it from another thread.
 */
#include "support/VideoSupport.h"

#include <algorithm>
#include <cstdlib>

#include "Platform/PixelConversion.h"

namespace zr::test {

VideoImage quadrantPicture(int width, int height)
{
    VideoImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The row half adds 0 or 2 and the column half 0 or 1. An odd size gives the extra
            // line to the right or bottom: width 5 splits into columns 0-1 and 2-4.
            const int index = (y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1);
            const Rgb colour = quadrantColours.at(static_cast<std::size_t>(index));
            std::uint8_t* pixel = image.pixels.data()
                + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
            pixel[0] = colour.b;
            pixel[1] = colour.g;
            pixel[2] = colour.r;
            pixel[3] = 0xFF;
        }
    }
    return image;
}

std::pair<int, int> quadrantCentre(int width, int height, int index)
{
    const int x = (index % 2 == 0) ? width / 4 : width / 2 + width / 4;
    const int y = (index / 2 == 0) ? height / 4 : height / 2 + height / 4;
    return {x, y};
}

Rgb pixelAt(BgrxView image, int x, int y)
{
    // Rows are stepped by the view's stride in bytes, not by width * 4, so padded rows are read
    // correctly.
    const std::uint8_t* pixel
        = image.data + static_cast<std::ptrdiff_t>(y) * image.stride + static_cast<std::ptrdiff_t>(x) * 4;
    return {pixel[2], pixel[1], pixel[0]};
}

Rgb pixelAt(const VideoImage& image, int x, int y)
{
    return pixelAt(image.view(), x, y);
}

int channelDistance(Rgb a, Rgb b)
{
    // The bytes are promoted to int before subtracting, so 20 - 230 is -210 and counts as 210.
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

std::string describe(Rgb colour)
{
    return "rgb(" + std::to_string(colour.r) + ", " + std::to_string(colour.g) + ", " + std::to_string(colour.b) + ")";
}

std::shared_ptr<YuvPicture> toI420(const VideoImage& image)
{
    auto picture = YuvPicture::allocateI420(image.width, image.height);
    BgrxToYuvConverter converter(1);
    if (!converter.convert(image.view(), *picture)) {
        return nullptr;
    }
    return picture;
}

std::shared_ptr<SyntheticCaptureSource::Control> SyntheticCaptureSource::makeControl(VideoImage picture)
{
    auto control = std::make_shared<Control>();
    control->display = DisplayDescription{picture.width, picture.height, picture.width};
    control->picture = std::move(picture);
    return control;
}

std::optional<DisplayDescription> SyntheticCaptureSource::display()
{
    std::lock_guard lock(control_->mutex);
    return control_->display;
}

CaptureStatus SyntheticCaptureSource::grab(BgrxView& picture)
{
    std::lock_guard lock(control_->mutex);
    // Counted before the status check, so failed grabs are included.
    ++control_->grabs;
    if (control_->nextStatus != CaptureStatus::ok) {
        return control_->nextStatus;
    }
    copy_ = control_->picture; // the view must outlive changes the test makes meanwhile
    // The view refers to copy_, so it is good only until the next successful grab on this source.
    picture = copy_.view();
    return CaptureStatus::ok;
}

} // namespace zr::test
