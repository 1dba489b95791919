#pragma once

#include <cstddef>
#include <cstdint>

#include "Models/VideoImage.h"

namespace zr {

// BGRX to I420 with the BT.709 matrix and limited range (Y 16..235, Cb and Cr 16..240), as
// the encoder signals in the stream and the decoding side converts back. Each chroma sample
// is the average of its 2x2 block; the last column or row of an odd size averages the
// pixels there are. Fixed point with 15-bit coefficients: every sample is within 1 of the
// exact value rounded, and every kernel gives the same bytes.
enum class Bt709Kernel {
    scalar, // portable; also the only one off x86-64
    sse2, // every x86-64 processor
    avx2,
};

bool isAvailable(Bt709Kernel kernel);
// The fastest kernel this processor runs.
Bt709Kernel fastestBt709Kernel();

struct I420Planes {
    std::uint8_t* y = nullptr;
    std::ptrdiff_t yStride = 0;
    std::uint8_t* u = nullptr; // Cb, (width + 1) / 2 by (height + 1) / 2
    std::ptrdiff_t uStride = 0;
    std::uint8_t* v = nullptr; // Cr, the same size
    std::ptrdiff_t vStride = 0;
};

// Converts rows [firstRow, endRow) of `source` into the planes, which have the source's
// size. firstRow must be even, and endRow even or the height, so that bands converted on
// different threads never share a chroma row. The kernel must be available.
void convertBgrxToI420Bt709(
    Bt709Kernel kernel, BgrxView source, const I420Planes& destination, int firstRow, int endRow);

// The way back: I420 with the BT.709 matrix and limited range to BGRA (alpha 255), each chroma
// sample covering its 2x2 block. Fixed point with 13-bit coefficients: every channel is within
// 1 of the exact inverse matrix rounded, and every kernel gives the same bytes.
struct ConstI420Planes {
    const std::uint8_t* y = nullptr;
    std::ptrdiff_t yStride = 0;
    const std::uint8_t* u = nullptr; // Cb, (width + 1) / 2 by (height + 1) / 2
    std::ptrdiff_t uStride = 0;
    const std::uint8_t* v = nullptr; // Cr, the same size
    std::ptrdiff_t vStride = 0;
};

// Converts rows [firstRow, endRow) of a width x height picture into `bgra` (stride bytes from
// one row to the next). firstRow must be even, and endRow even or the height, as above.
void convertI420ToBgraBt709(Bt709Kernel kernel, const ConstI420Planes& source, int width, int height,
    std::uint8_t* bgra, std::ptrdiff_t stride, int firstRow, int endRow);

} // namespace zr
