#pragma once

#include <memory>

#include "Models/VideoImage.h"
#include "Platform/VideoPicture.h"

struct SwsContext;

namespace zr {

// Which library converts between the screen's BGRX and the codec's planar YUV. Both use the
// BT.709 matrix with limited-range YUV, as the encoder signals in the stream.
enum class ConversionBackend { libyuv, swscale };

// BGRX (any size) to I420 of the destination's size, scaling when the sizes differ.
// With libyuv (the default), our own BT.709 kernels convert (the libyuv of Debian 12 has only
// BT.601 in this direction), in bands of rows over a few threads kept for the converter's
// life; a picture to scale is scaled by libyuv band by band just before. With libswscale,
// one threaded pass does both.
class BgrxToYuvConverter {
public:
    explicit BgrxToYuvConverter(
        int threads = defaultThreadCount(), ConversionBackend backend = ConversionBackend::libyuv);
    ~BgrxToYuvConverter();
    BgrxToYuvConverter(const BgrxToYuvConverter&) = delete;
    BgrxToYuvConverter& operator=(const BgrxToYuvConverter&) = delete;

    // False when the conversion cannot be set up for these sizes.
    bool convert(BgrxView source, YuvPicture& destination);

    static int defaultThreadCount();

private:
    bool convertOwn(BgrxView source, YuvPicture& destination);
    bool scaleAndConvertOwn(BgrxView source, YuvPicture& destination);
    bool convertSwscale(BgrxView source, YuvPicture& destination);

    struct State;
    std::unique_ptr<State> state_;
    int threads_;
    ConversionBackend backend_;
};

// A decoded YUV picture to packed BGRA of the same size. I420 goes through the chosen
// backend; any other layout a stream may carry goes through libswscale.
class YuvToBgraConverter {
public:
    // With libyuv (the default), I420 goes through our own BT.709 kernels (the BT.709
    // constants of Debian 12's libyuv make saturated blue too dark), in bands of rows over a
    // few threads kept for the converter's life: on decoded 1920x1080 pictures that beats
    // threaded libswscale (see bench/bench_video.cpp).
    explicit YuvToBgraConverter(
        ConversionBackend backend = ConversionBackend::libyuv, int threads = BgrxToYuvConverter::defaultThreadCount());
    ~YuvToBgraConverter();
    YuvToBgraConverter(const YuvToBgraConverter&) = delete;
    YuvToBgraConverter& operator=(const YuvToBgraConverter&) = delete;

    // Fills the image (resized as needed); false for a picture that cannot be converted.
    bool convert(const YuvPicture& source, VideoImage& destination);

private:
    struct State;
    std::unique_ptr<State> state_;
    int threads_;
    ConversionBackend backend_;
};

// A copy of `source` at width x height (bilinear scaling when the sizes differ) into
// `destination`, resized to fit. False when the sizes cannot be converted.
bool copyBgrx(BgrxView source, int width, int height, VideoImage& destination);

} // namespace zr
