/*
 * Checks the conversion between BGRX pixels and I420 planes, in both directions, against BT.709
 * formulas written out here in double precision. The kernels are called directly on random
 * pictures: each must stay close to the exact result, leave marker bytes after the rows alone, and
 * match the scalar kernel byte for byte. The converter classes are then tested one level up, where
 * the work is split into bands on threads and done by one of two backends. There a single-threaded
 * result serves as the reference for the banded ones, and known colours are followed through the
 * matrix.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "Platform/Bt709Convert.h"
#include "Platform/PixelConversion.h"
#include "support/VideoSupport.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace zr {
namespace {

// A kernel missing from this list is never tested, because the loops below run over its available
// subset. A new one needs a name in nameOf as well.
constexpr std::array allKernels{Bt709Kernel::scalar, Bt709Kernel::sse2, Bt709Kernel::avx2};

std::string nameOf(Bt709Kernel kernel)
{
    switch (kernel) {
    case Bt709Kernel::scalar:
        return "scalar";
    case Bt709Kernel::sse2:
        return "sse2";
    case Bt709Kernel::avx2:
        return "avx2";
    }
    // Reached only by a value that has no case above.
    return "?";
}

// The kernels this processor runs; the scalar one always.
std::vector<Bt709Kernel> availableKernels()
{
    std::vector<Bt709Kernel> kernels;
    // The order of the list is kept, and kernels that this processor cannot run are left out, so
    // their instructions are never executed.
    std::copy_if(allKernels.begin(), allKernels.end(), std::back_inserter(kernels),
        [](Bt709Kernel kernel) { return isAvailable(kernel); });
    return kernels;
}

// A BGRX picture whose buffer ends right after the last pixel, so reading past a row end
// of the last row is caught by the address sanitizer.
struct Picture {
    int width = 0;
    int height = 0;
    std::ptrdiff_t stride = 0;
    std::vector<std::uint8_t> bytes;

    // Height must be at least 1, since the last row is counted without its padding. A 3x5 picture
    // with padding 9 has a stride of 21 and 21 * 4 + 12 = 96 bytes.
    Picture(int w, int h, std::ptrdiff_t padding) : width(w), height(h), stride(std::ptrdiff_t{w} * 4 + padding)
    {
        bytes.resize(static_cast<std::size_t>(stride * (h - 1) + std::ptrdiff_t{w} * 4));
    }
    BgrxView view() const { return {bytes.data(), width, height, stride}; }
    // The four bytes of a pixel are blue, green, red and the unused X, in that order.
    std::uint8_t* pixel(int x, int y) { return bytes.data() + y * stride + std::ptrdiff_t{x} * 4; }
    const std::uint8_t* pixel(int x, int y) const { return bytes.data() + y * stride + std::ptrdiff_t{x} * 4; }
};

Picture randomPicture(int width, int height, std::ptrdiff_t padding, unsigned seed)
{
    Picture picture(width, height, padding);
    // A fixed seed makes a failing picture come back with the same bytes on the next run.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    // Random X bytes too: the fourth byte must not matter.
    std::generate(picture.bytes.begin(), picture.bytes.end(), [&] { return static_cast<std::uint8_t>(byte(random)); });
    return picture;
}

// I420 planes with padded rows; the padding holds a marker that must survive.
struct Planes {
    static constexpr std::uint8_t marker = 0xA5;
    static constexpr std::ptrdiff_t padding = 5;
    int width;
    int height;
    int chromaWidth;
    int chromaHeight;
    std::vector<std::uint8_t> y, u, v;

    // The members are initialised in the order of their declaration, which the list relies on: the
    // chroma sizes come before the planes, and v takes its size from u. Chroma sizes round up, so
    // a 3x5 picture has 2x3 chroma samples. Unlike in Picture, the last row has its padding too,
    // so an overrun there is also seen.
    Planes(int w, int h)
        : width(w)
        , height(h)
        , chromaWidth((w + 1) / 2)
        , chromaHeight((h + 1) / 2)
        , y(static_cast<std::size_t>((w + padding) * h), marker)
        , u(static_cast<std::size_t>((chromaWidth + padding) * chromaHeight), marker)
        , v(u.size(), marker)
    {
    }
    // The result points into the vectors, so it is usable only while this object lives and its
    // planes are not resized.
    I420Planes planes()
    {
        return {y.data(), width + padding, u.data(), chromaWidth + padding, v.data(), chromaWidth + padding};
    }
    std::uint8_t lumaAt(int x, int row) const { return y[static_cast<std::size_t>(row * (width + padding) + x)]; }
    std::uint8_t uAt(int x, int row) const { return u[static_cast<std::size_t>(row * (chromaWidth + padding) + x)]; }
    std::uint8_t vAt(int x, int row) const { return v[static_cast<std::size_t>(row * (chromaWidth + padding) + x)]; }
    bool paddingIntact() const
    {
        const auto intact = [](const std::vector<std::uint8_t>& plane, int rowWidth) {
            const auto stride = static_cast<std::size_t>(rowWidth + padding);
            // Only the columns past the visible width are examined: with a width of 3 the stride
            // is 8, and columns 3 to 7 must still hold the marker.
            for (std::size_t row = 0; row < plane.size() / stride; ++row) {
                for (std::size_t x = static_cast<std::size_t>(rowWidth); x < stride; ++x) {
                    if (plane[row * stride + x] != marker) {
                        return false;
                    }
                }
            }
            return true;
        };
        return intact(y, width) && intact(u, chromaWidth) && intact(v, chromaWidth);
    }
};

// The matrix in double precision, rounded half up.
constexpr double kr = 0.2126;
constexpr double kb = 0.0722;
// Taken as the remainder so that the three weights add up to 1; a grey then has its own level as
// luma and no colour difference.
constexpr double kg = 1.0 - kr - kb;

// Limited range maps 0 to 16 and 255 to 235. Pure red gives 16 + 219 * 0.2126 = 62.56, which
// rounds to 63.
int referenceLuma(double r, double g, double b)
{
    return static_cast<int>(std::floor(16.0 + 219.0 * (kr * r + kg * g + kb * b) / 255.0 + 0.5));
}

struct Chroma {
    int cb;
    int cr;
};

// Takes doubles because the caller may pass the mean of a block, which must not be rounded before
// the matrix. Dividing by twice (1 - weight) brings each difference to at most half the range, so
// the results lie between 16 and 240. Pure blue gives Cb 128 + 112 = 240 and Cr 117.73, rounded to
// 118.
Chroma referenceChroma(double r, double g, double b)
{
    const double luma = kr * r + kg * g + kb * b;
    return {static_cast<int>(std::floor(128.0 + 224.0 * (b - luma) / (2.0 * (1.0 - kb)) / 255.0 + 0.5)),
        static_cast<int>(std::floor(128.0 + 224.0 * (r - luma) / (2.0 * (1.0 - kr)) / 255.0 + 0.5))};
}

// Chroma of the block at (cx, cy): the mean of the pixels it covers (fewer at an odd edge).
Chroma referenceBlock(const Picture& picture, int cx, int cy)
{
    double r = 0, g = 0, b = 0;
    int count = 0;
    // The limits cut the block off at the picture's edge. In a 3x5 picture the block (1, 2) covers
    // the single pixel (2, 4), so the sum is divided by 1 and not by 4.
    for (int y = cy * 2; y < std::min(cy * 2 + 2, picture.height); ++y) {
        for (int x = cx * 2; x < std::min(cx * 2 + 2, picture.width); ++x) {
            const std::uint8_t* pixel = picture.pixel(x, y);
            b += pixel[0];
            g += pixel[1];
            r += pixel[2];
            ++count;
        }
    }
    return referenceChroma(r / count, g / count, b / count);
}

// Largest difference from the reference over all samples; -1 when the padding was overwritten.
int worstError(const Picture& picture, const Planes& planes)
{
    // Checked first, and reported as a negative number so that it cannot be mistaken for a small
    // error.
    if (!planes.paddingIntact()) {
        return -1;
    }
    int worst = 0;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const std::uint8_t* pixel = picture.pixel(x, y);
            // The pixel is stored as blue, green, red while the reference takes red first, hence
            // the reversed indices.
            worst = std::max(worst, std::abs(planes.lumaAt(x, y) - referenceLuma(pixel[2], pixel[1], pixel[0])));
        }
    }
    for (int cy = 0; cy < planes.chromaHeight; ++cy) {
        for (int cx = 0; cx < planes.chromaWidth; ++cx) {
            const Chroma want = referenceBlock(picture, cx, cy);
            worst = std::max({worst, std::abs(planes.uAt(cx, cy) - want.cb), std::abs(planes.vAt(cx, cy) - want.cr)});
        }
    }
    return worst;
}

Planes convertWith(Bt709Kernel kernel, const Picture& picture)
{
    Planes planes(picture.width, picture.height);
    // The last two arguments are the range of rows, here the whole picture in one call.
    convertBgrxToI420Bt709(kernel, picture.view(), planes.planes(), 0, picture.height);
    return planes;
}

// Random pictures, odd and even sizes, packed and padded source rows: every kernel is within
// 1 of the exact matrix on every sample, writes nothing past a row, reads nothing past the
// picture, and gives the same bytes as the scalar kernel.
TEST(Bt709Convert, EveryKernelMatchesTheExactMatrixOnAnySizeAndStride)
{
    struct Case {
        int width;
        int height;
        std::ptrdiff_t padding; // bytes after each source row
    };
    const Case cases[] = {
        {1, 1, 0},
        {2, 2, 0},
        {3, 5, 0},
        {3, 5, 9},
        {7, 3, 0},
        {17, 9, 0},
        {17, 9, 3},
        {13, 4, 0}, // narrower than the widest step
        {24, 4, 0}, // the last step overlaps the one before
        {31, 2, 0},
        {33, 7, 64},
        {640, 360, 0},
        {641, 361, 12},
    };
    // Each size gets a seed of its own, and all kernels convert the same picture.
    unsigned seed = 1;
    for (const Case& c : cases) {
        const Picture picture = randomPicture(c.width, c.height, c.padding, seed++);
        const Planes scalar = convertWith(Bt709Kernel::scalar, picture);
        for (const Bt709Kernel kernel : availableKernels()) {
            SCOPED_TRACE(nameOf(kernel) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) + " padding "
                + std::to_string(c.padding));
            const Planes planes = convertWith(kernel, picture);
            const int worst = worstError(picture, planes);
            EXPECT_GE(worst, 0) << "wrote past the end of a row";
            // One step of difference leaves room for rounding in a kernel's arithmetic.
            EXPECT_LE(worst, 1);
            // The planes are compared whole, padding included. There is no tolerance here, so a
            // picture does not depend on which kernel the processor offers.
            EXPECT_TRUE(planes.y == scalar.y && planes.u == scalar.u && planes.v == scalar.v);
        }
    }
}

// The textbook BT.709 limited-range values of the primaries, white, black and mid grey, on a
// picture wide enough for every kernel's widest step and with an odd last row.
TEST(Bt709Convert, KnownColoursGiveTheTextbookValues)
{
    struct Case {
        const char* name;
        test::Rgb colour;
        int y, cb, cr;
    };
    // These are literal numbers and not calls to the reference functions, so a mistake in those
    // formulas cannot hide here. Mid grey, for example, is 16 + 219 * 128 / 255 = 125.93, rounded
    // to 126.
    const Case cases[] = {
        {"black", {0, 0, 0}, 16, 128, 128},
        {"white", {255, 255, 255}, 235, 128, 128},
        {"grey", {128, 128, 128}, 126, 128, 128},
        {"red", {255, 0, 0}, 63, 102, 240},
        {"green", {0, 255, 0}, 173, 42, 26},
        {"blue", {0, 0, 255}, 32, 240, 118},
    };
    for (const Case& c : cases) {
        // Both sizes are odd, so the last chroma column and row come from partly filled blocks; on
        // a plain colour they must give the same value as the others.
        Picture picture(37, 3, 0);
        for (int y = 0; y < picture.height; ++y) {
            for (int x = 0; x < picture.width; ++x) {
                std::uint8_t* pixel = picture.pixel(x, y);
                pixel[0] = c.colour.b;
                pixel[1] = c.colour.g;
                pixel[2] = c.colour.r;
                pixel[3] = 0;
            }
        }
        for (const Bt709Kernel kernel : availableKernels()) {
            SCOPED_TRACE(std::string(c.name) + " " + nameOf(kernel));
            const Planes planes = convertWith(kernel, picture);
            int wrong = 0;
            for (int y = 0; y < planes.height; ++y) {
                for (int x = 0; x < planes.width; ++x) {
                    // The comparison adds 1 for each wrong sample, so a failure is reported once
                    // per picture with a count and not once per pixel.
                    wrong += planes.lumaAt(x, y) != c.y;
                }
            }
            for (int y = 0; y < planes.chromaHeight; ++y) {
                for (int x = 0; x < planes.chromaWidth; ++x) {
                    wrong += planes.uAt(x, y) != c.cb || planes.vAt(x, y) != c.cr;
                }
            }
            EXPECT_EQ(wrong, 0) << "Y " << int{planes.lumaAt(0, 0)} << " Cb " << int{planes.uAt(0, 0)} << " Cr "
                                << int{planes.vAt(0, 0)};
        }
    }
}

// Compares the visible samples only. Rows are walked by each frame's own line size, because the
// bytes between the width and the line size are not part of the picture and may differ.
bool samePlanes(const YuvPicture& a, const YuvPicture& b)
{
    const AVFrame* fa = a.frame();
    const AVFrame* fb = b.frame();
    if (fa->width != fb->width || fa->height != fb->height) {
        return false;
    }
    for (int plane = 0; plane < 3; ++plane) {
        // The two chroma planes are half size, rounded up: for 37x23 they are 19x12.
        const int width = plane == 0 ? fa->width : (fa->width + 1) / 2;
        const int height = plane == 0 ? fa->height : (fa->height + 1) / 2;
        for (int row = 0; row < height; ++row) {
            if (!std::equal(fa->data[plane] + row * fa->linesize[plane],
                    fa->data[plane] + row * fa->linesize[plane] + width, fb->data[plane] + row * fb->linesize[plane])) {
                return false;
            }
        }
    }
    return true;
}

// The converter cuts the rows into bands for its threads: any number of bands gives the same
// picture as one, including an odd last row, and the threads are reused frame after frame.
TEST(BgrxToYuvConverter, BandsOnThreadsGiveTheSameBytesAsOne)
{
    struct Case {
        int width;
        int height;
    };
    // The last size has two rows and therefore a single row of chroma, fewer than the number of
    // threads asked for; the first two have an odd last row.
    for (const Case c : {Case{37, 23}, Case{640, 361}, Case{64, 2}}) {
        const Picture picture = randomPicture(c.width, c.height, 8, static_cast<unsigned>(c.width * c.height));
        const auto single = YuvPicture::allocateI420(c.width, c.height);
        // One thread gives the picture that all the banded ones are compared with.
        ASSERT_TRUE(BgrxToYuvConverter(1).convert(picture.view(), *single));
        for (const int threads : {2, 3, 4}) {
            SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " on " + std::to_string(threads));
            // The converter lives across the three frames, so what it keeps from one frame must
            // not disturb the next. Each frame goes to a newly allocated picture.
            BgrxToYuvConverter converter(threads);
            for (int frame = 0; frame < 3; ++frame) {
                const auto banded = YuvPicture::allocateI420(c.width, c.height);
                ASSERT_TRUE(converter.convert(picture.view(), *banded));
                EXPECT_TRUE(samePlanes(*single, *banded));
            }
        }
    }
}

// The same size, scaled down and scaled up on the way: both backends keep the colours of the
// quadrants, and libyuv's scaling in bands gives the same picture as in one piece.
TEST(BgrxToYuvConverter, ConvertsWithEitherBackendKeepingColours)
{
    const VideoImage source = test::quadrantPicture(160, 120);
    struct Case {
        int width;
        int height;
    };
    // In order: no scaling, exactly half, a reduction that is not a whole factor, and an
    // enlargement.
    for (const Case size : {Case{160, 120}, Case{80, 60}, Case{106, 80}, Case{200, 150}}) {
        const auto single = YuvPicture::allocateI420(size.width, size.height);
        ASSERT_TRUE(BgrxToYuvConverter(1, ConversionBackend::libyuv).convert(source.view(), *single));
        for (const auto backend : {ConversionBackend::libyuv, ConversionBackend::swscale}) {
            SCOPED_TRACE(std::string(backend == ConversionBackend::libyuv ? "libyuv" : "swscale") + " to "
                + std::to_string(size.width) + "x" + std::to_string(size.height));
            const auto picture = YuvPicture::allocateI420(size.width, size.height);
            ASSERT_TRUE(BgrxToYuvConverter(3, backend).convert(source.view(), *picture));
            // The single-threaded picture was made by libyuv, so only that backend has to match it
            // byte for byte. The other one is held to the colour check below.
            if (backend == ConversionBackend::libyuv) {
                EXPECT_TRUE(samePlanes(*single, *picture));
            }
            const AVFrame* frame = picture->frame();
            for (int quadrant = 0; quadrant < 4; ++quadrant) {
                // The sample is taken at the middle of a quadrant, away from the borders where
                // scaling mixes neighbouring colours.
                const auto [x, y] = test::quadrantCentre(size.width, size.height, quadrant);
                const test::Rgb colour = test::quadrantColours.at(static_cast<std::size_t>(quadrant));
                const Chroma chroma = referenceChroma(colour.r, colour.g, colour.b);
                EXPECT_NEAR(frame->data[0][y * frame->linesize[0] + x], referenceLuma(colour.r, colour.g, colour.b), 1);
                // One chroma sample serves two columns and two rows, so both coordinates are
                // halved, and the row is halved before it is multiplied by the line size.
                EXPECT_NEAR(frame->data[1][y / 2 * frame->linesize[1] + x / 2], chroma.cb, 1);
                EXPECT_NEAR(frame->data[2][y / 2 * frame->linesize[2] + x / 2], chroma.cr, 1);
            }
        }
    }
}

// The inverse matrix in double precision: the BGR bytes that limited-range Y, Cb, Cr stand
// for, rounded and clamped.
test::Rgb referenceRgb(int y, int cb, int cr)
{
    // Undoes the offsets and ranges of the forward matrix. For Y 63, Cb 102, Cr 240, luma is 54.73
    // and the red difference 200.79, so red is 255.51 and is clamped to 255.
    const double luma = (y - 16) * 255.0 / 219.0;
    const double blueDifference = (cb - 128) * 255.0 / 224.0 * 2.0 * (1.0 - kb);
    const double redDifference = (cr - 128) * 255.0 / 224.0 * 2.0 * (1.0 - kr);
    // Clamping comes before the cast, because converting a double outside the byte's range is
    // undefined.
    const auto byte
        = [](double value) { return static_cast<std::uint8_t>(std::clamp(std::floor(value + 0.5), 0.0, 255.0)); };
    const double red = luma + redDifference;
    const double blue = luma + blueDifference;
    // Green follows from the definition of luma once red and blue are known. It needs their
    // unclamped values; clamped ones would shift green for colours outside the RGB range.
    const double green = (luma - kr * red - kb * blue) / kg;
    return {byte(red), byte(green), byte(blue)};
}

int channelError(const std::uint8_t* bgra, test::Rgb want)
{
    // The bytes are promoted to int before the subtraction, so a difference can be negative. The
    // fourth byte is left out and has to be checked separately.
    return std::max({std::abs(bgra[0] - want.b), std::abs(bgra[1] - want.g), std::abs(bgra[2] - want.r)});
}

// Random I420 planes (padded rows) converted back: every kernel is within 1 of the exact
// inverse on every channel, alpha is opaque, nothing is written past a row, and every kernel
// gives the same bytes as the scalar one.
TEST(Bt709Convert, EveryKernelMatchesTheExactInverseOnAnySizeAndStride)
{
    struct Case {
        int width;
        int height;
    };
    const Case cases[] = {{1, 1}, {2, 2}, {3, 5}, {7, 3}, {9, 2}, {17, 9}, {13, 4}, {24, 4}, {31, 2}, {33, 7}, {40, 3},
        {640, 360}, {641, 361}};
    constexpr std::ptrdiff_t padding = 12;
    constexpr std::uint8_t marker = 0x5A;
    unsigned seed = 7;
    for (const Case& c : cases) {
        Planes planes(c.width, c.height);
        std::mt19937 random(seed++);
        std::uniform_int_distribution<int> byte(0, 255);
        // Fills the padding with random bytes as well, so a kernel that took a sample from there
        // would miss the reference. The values also go beyond the limited range, which exercises
        // the clamping.
        for (auto* plane : {&planes.y, &planes.u, &planes.v}) {
            std::generate(plane->begin(), plane->end(), [&] { return static_cast<std::uint8_t>(byte(random)); });
        }
        const I420Planes writable = planes.planes();
        // The converter reads through a view of its own type, built from the same pointers and
        // strides.
        const ConstI420Planes source{
            writable.y, writable.yStride, writable.u, writable.uStride, writable.v, writable.vStride};
        const std::ptrdiff_t stride = std::ptrdiff_t{c.width} * 4 + padding;
        const auto convert = [&](Bt709Kernel kernel) {
            // Each kernel writes to a fresh buffer full of markers, so nothing from an earlier
            // kernel can pass for its output.
            std::vector<std::uint8_t> out(static_cast<std::size_t>(stride * c.height), marker);
            convertI420ToBgraBt709(kernel, source, c.width, c.height, out.data(), stride, 0, c.height);
            return out;
        };
        const auto scalar = convert(Bt709Kernel::scalar);
        for (const Bt709Kernel kernel : availableKernels()) {
            SCOPED_TRACE(nameOf(kernel) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
            const auto out = convert(kernel);
            int worst = 0;
            int opaque = 0;
            int paddingKept = 0;
            for (int y = 0; y < c.height; ++y) {
                const std::uint8_t* row = out.data() + y * stride;
                for (int x = 0; x < c.width; ++x) {
                    const test::Rgb want
                        = referenceRgb(planes.lumaAt(x, y), planes.uAt(x / 2, y / 2), planes.vAt(x / 2, y / 2));
                    worst = std::max(worst, channelError(row + std::ptrdiff_t{x} * 4, want));
                    opaque += row[std::ptrdiff_t{x} * 4 + 3] == 255;
                }
                // Counts the padding bytes that still hold the marker; over all rows they must add
                // up to height times padding.
                paddingKept += static_cast<int>(std::count(row + std::ptrdiff_t{c.width} * 4, row + stride, marker));
            }
            EXPECT_LE(worst, 1);
            EXPECT_EQ(opaque, c.width * c.height);
            EXPECT_EQ(paddingKept, c.height * padding) << "wrote past the end of a row";
            EXPECT_TRUE(out == scalar);
        }
    }
}

// Saturated primaries and secondaries, white, black, greys and a few mid colours, as the
// encoder would code them: every backend turns them back into the colour the exact inverse
// matrix gives, within 2 on every channel.
TEST(YuvToBgraConverter, EveryBackendGivesTheExactColours)
{
    struct Case {
        const char* name;
        test::Rgb colour;
    };
    const Case cases[] = {
        {"red", {255, 0, 0}},
        {"green", {0, 255, 0}},
        {"blue", {0, 0, 255}},
        {"cyan", {0, 255, 255}},
        {"magenta", {255, 0, 255}},
        {"yellow", {255, 255, 0}},
        {"white", {255, 255, 255}},
        {"black", {0, 0, 0}},
        {"dark grey", {64, 64, 64}},
        {"mid grey", {128, 128, 128}},
        {"light grey", {192, 192, 192}},
        {"orange", {230, 120, 20}},
        {"sky", {40, 150, 230}},
        {"purple", {110, 40, 160}},
        {"olive", {120, 130, 40}},
    };
    constexpr int width = 40; // wider than every kernel's step, with a remainder
    constexpr int height = 6;
    for (const auto backend : {ConversionBackend::libyuv, ConversionBackend::swscale}) {
        // One converter handles all the colours in turn, so a result must not depend on the
        // picture before it.
        YuvToBgraConverter converter(backend);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(backend == ConversionBackend::libyuv ? "libyuv" : "swscale") + " " + c.name);
            const int luma = referenceLuma(c.colour.r, c.colour.g, c.colour.b);
            const Chroma chroma = referenceChroma(c.colour.r, c.colour.g, c.colour.b);
            const auto picture = YuvPicture::allocateI420(width, height);
            AVFrame* frame = picture->mutableFrame();
            for (int plane = 0; plane < 3; ++plane) {
                // The whole plane gets one value, since a plain colour has the same luma and
                // chroma everywhere.
                const int value = plane == 0 ? luma : plane == 1 ? chroma.cb : chroma.cr;
                // Plain halving is enough because both sizes are even; an odd size would need
                // rounding up, here and for the width below.
                const int rows = plane == 0 ? height : height / 2;
                for (int row = 0; row < rows; ++row) {
                    std::fill_n(frame->data[plane] + row * frame->linesize[plane], plane == 0 ? width : width / 2,
                        static_cast<std::uint8_t>(value));
                }
            }
            VideoImage image;
            ASSERT_TRUE(converter.convert(*picture, image));
            // The size is asserted before the loops, which index the image by the expected width
            // and height.
            ASSERT_EQ(image.width, width);
            ASSERT_EQ(image.height, height);
            // The target is what the rounded Y, Cb and Cr stand for, not the colour in the table.
            // Red is coded as 63, 102, 240, which decodes to 255, 1, 0, so comparing with 255, 0,
            // 0 would blame the converter for the rounding of the code.
            const test::Rgb want = referenceRgb(luma, chroma.cb, chroma.cr);
            int worst = 0;
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    worst = std::max(worst, channelError(image.pixel(x, y), want));
                }
            }
            const test::Rgb got = test::pixelAt(image, 0, 0);
            EXPECT_LE(worst, 2) << "got " << test::describe(got) << ", want " << test::describe(want) << " (Y " << luma
                                << " Cb " << chroma.cb << " Cr " << chroma.cr << ")";
        }
    }
}

// The decoding side's bands: any number gives the same picture as one, an odd last row
// included, frame after frame.
TEST(YuvToBgraConverter, BandsOnThreadsGiveTheSameBytesAsOne)
{
    struct Case {
        int width;
        int height;
    };
    for (const Case c : {Case{37, 23}, Case{640, 361}, Case{64, 2}}) {
        const auto picture = YuvPicture::allocateI420(c.width, c.height);
        AVFrame* frame = picture->mutableFrame();
        std::mt19937 random(static_cast<unsigned>(c.width * c.height));
        std::uniform_int_distribution<int> byte(0, 255);
        for (int plane = 0; plane < 3; ++plane) {
            const int rows = plane == 0 ? c.height : (c.height + 1) / 2;
            // Runs over the full line size, so the bytes after the visible width are random too.
            for (int i = 0; i < rows * frame->linesize[plane]; ++i) {
                frame->data[plane][i] = static_cast<std::uint8_t>(byte(random));
            }
        }
        VideoImage single;
        // Only the thread count differs from the converters below; the backend is the same, as
        // another one need not give equal bytes.
        ASSERT_TRUE(YuvToBgraConverter(ConversionBackend::libyuv, 1).convert(*picture, single));
        for (const int threads : {2, 3, 4}) {
            SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " on " + std::to_string(threads));
            YuvToBgraConverter converter(ConversionBackend::libyuv, threads);
            for (int round = 0; round < 3; ++round) {
                // A new image in each round, so a band that was never written cannot be hidden by
                // the round before.
                VideoImage banded;
                ASSERT_TRUE(converter.convert(*picture, banded));
                EXPECT_TRUE(banded.pixels == single.pixels);
            }
        }
    }
}

} // namespace
} // namespace zr
