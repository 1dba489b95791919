#include "Platform/Bt709Convert.h"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#define ZR_BT709_X86 1
#endif

namespace zr {

namespace {

// The matrix in fixed point. Luma: 15 fractional bits. Chroma: 15 fractional bits applied to
// the sum of the four pixels of a block, so the average costs nothing but two more bits of
// shift. Each bias also holds 0.5 for rounding; the sums are never negative, so the shift rounds
// like floor(x + 0.5) on the exact value.
constexpr double kr = 0.2126;
constexpr double kb = 0.0722;
constexpr double kg = 1.0 - kr - kb;
constexpr double lumaRange = 219.0 / 255.0;
constexpr double chromaRange = 224.0 / 255.0;
constexpr double one = 1 << 15;

constexpr int fixed(double value)
{
    return static_cast<int>(value * one + (value < 0 ? -0.5 : 0.5));
}

constexpr int yR = fixed(kr * lumaRange);
constexpr int yG = fixed(kg * lumaRange);
constexpr int yB = fixed(kb * lumaRange);
// Each chroma row sums to zero, so every grey has chroma exactly 128.
constexpr int uB = fixed(0.5 * chromaRange);
constexpr int uR = fixed(-kr / (2.0 * (1.0 - kb)) * chromaRange);
constexpr int uG = -uB - uR;
constexpr int vR = fixed(0.5 * chromaRange);
constexpr int vB = fixed(-kb / (2.0 * (1.0 - kr)) * chromaRange);
constexpr int vG = -vR - vB;

constexpr int lumaShift = 15;
constexpr int lumaBias = (16 << lumaShift) + (1 << (lumaShift - 1));
constexpr int chromaShift = 17;
constexpr int chromaBias = (128 << chromaShift) + (1 << (chromaShift - 1));

static_assert(uB < 32768 && vR < 32768 && yG < 32768, "coefficients must fit 16-bit multipliers");

std::uint8_t luma(const std::uint8_t* pixel)
{
    return static_cast<std::uint8_t>((yB * pixel[0] + yG * pixel[1] + yR * pixel[2] + lumaBias) >> lumaShift);
}

// Columns [begin, width) of a row pair, begin even. An odd last column repeats its pixel, so
// that its chroma is the average of the pixels it covers. row1 may be row0 (an odd last row).
void scalarColumns(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0, std::uint8_t* y1,
    std::uint8_t* u, std::uint8_t* v, int begin, int width)
{
    for (int x = begin; x < width; x += 2) {
        const int right = x + 1 < width ? x + 1 : x;
        const std::uint8_t* a = row0 + std::ptrdiff_t{x} * 4;
        const std::uint8_t* b = row0 + std::ptrdiff_t{right} * 4;
        const std::uint8_t* c = row1 + std::ptrdiff_t{x} * 4;
        const std::uint8_t* d = row1 + std::ptrdiff_t{right} * 4;
        y0[x] = luma(a);
        y0[right] = luma(b);
        y1[x] = luma(c);
        y1[right] = luma(d);
        const int sumB = a[0] + b[0] + c[0] + d[0];
        const int sumG = a[1] + b[1] + c[1] + d[1];
        const int sumR = a[2] + b[2] + c[2] + d[2];
        u[x / 2] = static_cast<std::uint8_t>((uB * sumB + uG * sumG + uR * sumR + chromaBias) >> chromaShift);
        v[x / 2] = static_cast<std::uint8_t>((vB * sumB + vG * sumG + vR * sumR + chromaBias) >> chromaShift);
    }
}

using RowPairKernel = void (*)(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0, std::uint8_t* y1,
    std::uint8_t* u, std::uint8_t* v, int width);

void scalarRowPair(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0, std::uint8_t* y1,
    std::uint8_t* u, std::uint8_t* v, int width)
{
    scalarColumns(row0, row1, y0, y1, u, v, 0, width);
}

// The inverse matrix, 13 fractional bits (the largest coefficient, Cb to blue at 2.11, must fit
// a signed 16-bit multiplier). The luma offset and 0.5 for rounding are folded into one bias;
// the arithmetic shift then floors, so every sum rounds like floor(x + 0.5) on the exact value.
constexpr int rgbShift = 13;
constexpr double rgbOne = 1 << rgbShift;

constexpr int fixedRgb(double value)
{
    return static_cast<int>(value * rgbOne + (value < 0 ? -0.5 : 0.5));
}

constexpr int lumaScale = fixedRgb(255.0 / 219.0);
constexpr int bU = fixedRgb(2.0 * (1.0 - kb) / chromaRange);
constexpr int gU = fixedRgb(-2.0 * (1.0 - kb) * kb / kg / chromaRange);
constexpr int gV = fixedRgb(-2.0 * (1.0 - kr) * kr / kg / chromaRange);
constexpr int rV = fixedRgb(2.0 * (1.0 - kr) / chromaRange);
constexpr int rgbBias = (1 << (rgbShift - 1)) - 16 * lumaScale;

static_assert(bU < 32768 && rV < 32768 && lumaScale < 32768, "coefficients must fit 16-bit multipliers");

std::uint8_t clampedByte(int value)
{
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

// Columns [begin, width) of a row pair sharing one chroma row; y1 may be y0 and out1 out0
// (an odd last row).
void scalarRgbColumns(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* u, const std::uint8_t* v,
    std::uint8_t* out0, std::uint8_t* out1, int begin, int width)
{
    for (int x = begin; x < width; ++x) {
        const int cb = u[x / 2] - 128;
        const int cr = v[x / 2] - 128;
        const int blue = bU * cb + rgbBias;
        const int green = gU * cb + gV * cr + rgbBias;
        const int red = rV * cr + rgbBias;
        for (const auto& [luma, out] : {std::pair{y0[x], out0}, std::pair{y1[x], out1}}) {
            const int scaled = lumaScale * luma;
            std::uint8_t* pixel = out + std::ptrdiff_t{x} * 4;
            pixel[0] = clampedByte((scaled + blue) >> rgbShift);
            pixel[1] = clampedByte((scaled + green) >> rgbShift);
            pixel[2] = clampedByte((scaled + red) >> rgbShift);
            pixel[3] = 255;
        }
    }
}

using RgbRowPairKernel = void (*)(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* u,
    const std::uint8_t* v, std::uint8_t* out0, std::uint8_t* out1, int width);

void scalarRgbRowPair(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* u, const std::uint8_t* v,
    std::uint8_t* out0, std::uint8_t* out1, int width)
{
    scalarRgbColumns(y0, y1, u, v, out0, out1, 0, width);
}

#if ZR_BT709_X86

// Both SIMD kernels widen pixels to 16-bit B, G, R, X words and multiply-add them against
// (B, G, R, 0) coefficients with pmaddwd, which leaves B + G and R terms in neighbouring
// 32-bit lanes; pairSums adds the neighbours. X is multiplied by zero, so it may hold anything.

// [a0 + a1, a2 + a3, b0 + b1, b2 + b3]
inline __m128i pairSums(__m128i a, __m128i b)
{
    const __m128 fa = _mm_castsi128_ps(a);
    const __m128 fb = _mm_castsi128_ps(b);
    const __m128i even = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_add_epi32(even, odd);
}

// Unaligned loads and stores; the intrinsics take vector pointers but need no alignment.
template <class Vector> const Vector* vectorAt(const std::uint8_t* bytes)
{
    return static_cast<const Vector*>(static_cast<const void*>(bytes));
}
template <class Vector> Vector* vectorAt(std::uint8_t* bytes)
{
    return static_cast<Vector*>(static_cast<void*>(bytes));
}

inline void store32(std::uint8_t* to, __m128i value)
{
    const int bits = _mm_cvtsi128_si32(value);
    std::memcpy(to, &bits, sizeof bits);
}

// Eight pixels of each row of a pair: eight luma samples per row, four of each chroma.
inline void sse2Block(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0, std::uint8_t* y1,
    std::uint8_t* u, std::uint8_t* v)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i lumaCoefficients = _mm_setr_epi16(yB, yG, yR, 0, yB, yG, yR, 0);
    const __m128i uCoefficients = _mm_setr_epi16(uB, uG, uR, 0, uB, uG, uR, 0);
    const __m128i vCoefficients = _mm_setr_epi16(vB, vG, vR, 0, vB, vG, vR, 0);
    const __m128i lumaOffset = _mm_set1_epi32(lumaBias);
    const __m128i chromaOffset = _mm_set1_epi32(chromaBias);

    const __m128i a0 = _mm_loadu_si128(vectorAt<__m128i>(row0));
    const __m128i b0 = _mm_loadu_si128(vectorAt<__m128i>(row0 + 16));
    const __m128i a1 = _mm_loadu_si128(vectorAt<__m128i>(row1));
    const __m128i b1 = _mm_loadu_si128(vectorAt<__m128i>(row1 + 16));
    // Pixels 0-1, 2-3, 4-5, 6-7 of each row as words.
    const __m128i p01r0 = _mm_unpacklo_epi8(a0, zero);
    const __m128i p23r0 = _mm_unpackhi_epi8(a0, zero);
    const __m128i p45r0 = _mm_unpacklo_epi8(b0, zero);
    const __m128i p67r0 = _mm_unpackhi_epi8(b0, zero);
    const __m128i p01r1 = _mm_unpacklo_epi8(a1, zero);
    const __m128i p23r1 = _mm_unpackhi_epi8(a1, zero);
    const __m128i p45r1 = _mm_unpacklo_epi8(b1, zero);
    const __m128i p67r1 = _mm_unpackhi_epi8(b1, zero);

    const auto lumaOf = [&](__m128i first, __m128i second) {
        const __m128i sums
            = pairSums(_mm_madd_epi16(first, lumaCoefficients), _mm_madd_epi16(second, lumaCoefficients));
        return _mm_srai_epi32(_mm_add_epi32(sums, lumaOffset), lumaShift);
    };
    const __m128i luma0 = _mm_packs_epi32(lumaOf(p01r0, p23r0), lumaOf(p45r0, p67r0));
    const __m128i luma1 = _mm_packs_epi32(lumaOf(p01r1, p23r1), lumaOf(p45r1, p67r1));
    const __m128i lumaBytes = _mm_packus_epi16(luma0, luma1);
    _mm_storel_epi64(vectorAt<__m128i>(y0), lumaBytes);
    _mm_storel_epi64(vectorAt<__m128i>(y1), _mm_unpackhi_epi64(lumaBytes, lumaBytes));

    // Sums of the 2x2 blocks: the rows added, then each pixel to its right-hand neighbour.
    const __m128i s01 = _mm_add_epi16(p01r0, p01r1);
    const __m128i s23 = _mm_add_epi16(p23r0, p23r1);
    const __m128i s45 = _mm_add_epi16(p45r0, p45r1);
    const __m128i s67 = _mm_add_epi16(p67r0, p67r1);
    const __m128i blocks01 = _mm_add_epi16(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23));
    const __m128i blocks23 = _mm_add_epi16(_mm_unpacklo_epi64(s45, s67), _mm_unpackhi_epi64(s45, s67));
    const auto chromaOf = [&](__m128i coefficients) {
        const __m128i sums = pairSums(_mm_madd_epi16(blocks01, coefficients), _mm_madd_epi16(blocks23, coefficients));
        return _mm_srai_epi32(_mm_add_epi32(sums, chromaOffset), chromaShift);
    };
    const __m128i chroma = _mm_packs_epi32(chromaOf(uCoefficients), chromaOf(vCoefficients));
    const __m128i chromaBytes = _mm_packus_epi16(chroma, chroma); // U0-3, V0-3
    store32(u, chromaBytes);
    store32(v, _mm_srli_si128(chromaBytes, 4));
}

void sse2RowPair(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0, std::uint8_t* y1,
    std::uint8_t* u, std::uint8_t* v, int width)
{
    constexpr int step = 8;
    const int evenWidth = width & ~1;
    int x = 0;
    for (; x + step <= evenWidth; x += step) {
        sse2Block(row0 + std::ptrdiff_t{x} * 4, row1 + std::ptrdiff_t{x} * 4, y0 + x, y1 + x, u + x / 2, v + x / 2);
    }
    if (x < evenWidth && evenWidth >= step) {
        // The last block again, shifted left to end at the row's even end: it rewrites a few
        // samples with the same values instead of reading past the row.
        x = evenWidth - step;
        sse2Block(row0 + std::ptrdiff_t{x} * 4, row1 + std::ptrdiff_t{x} * 4, y0 + x, y1 + x, u + x / 2, v + x / 2);
        x = evenWidth;
    }
    scalarColumns(row0, row1, y0, y1, u, v, x, width);
}

inline __m128i load32(const std::uint8_t* from)
{
    int bits = 0;
    std::memcpy(&bits, from, sizeof bits);
    return _mm_cvtsi32_si128(bits);
}

// The chroma of eight pixels (four samples, each used twice) as (Cb - 128, Cr - 128) word
// pairs: pixels 0-7 in the sixteen bytes, in order.
inline __m128i duplicatedChroma(const std::uint8_t* u, const std::uint8_t* v)
{
    const __m128i pairs = _mm_unpacklo_epi8(load32(u), load32(v)); // Cb0 Cr0 Cb1 Cr1 ...
    return _mm_unpacklo_epi16(pairs, pairs); // Cb0 Cr0 Cb0 Cr0 Cb1 Cr1 Cb1 Cr1 ...
}

// Eight pixels of each row of a pair. The chroma terms (with the bias) are worked out once
// for both rows, then each row adds its luma term, shifts, and packs with saturation, which
// also clamps to 0..255.
inline void sse2RgbBlock(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* u, const std::uint8_t* v,
    std::uint8_t* out0, std::uint8_t* out1)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i half = _mm_set1_epi16(128);
    const __m128i bias = _mm_set1_epi32(rgbBias);
    const __m128i blueCoefficients = _mm_setr_epi16(bU, 0, bU, 0, bU, 0, bU, 0);
    const __m128i greenCoefficients = _mm_setr_epi16(gU, gV, gU, gV, gU, gV, gU, gV);
    const __m128i redCoefficients = _mm_setr_epi16(0, rV, 0, rV, 0, rV, 0, rV);
    const __m128i lumaCoefficients = _mm_setr_epi16(lumaScale, 0, lumaScale, 0, lumaScale, 0, lumaScale, 0);
    const __m128i alpha = _mm_set1_epi16(255);

    const __m128i chroma = duplicatedChroma(u, v);
    const __m128i chroma03 = _mm_sub_epi16(_mm_unpacklo_epi8(chroma, zero), half);
    const __m128i chroma47 = _mm_sub_epi16(_mm_unpackhi_epi8(chroma, zero), half);
    const __m128i blue03 = _mm_add_epi32(_mm_madd_epi16(chroma03, blueCoefficients), bias);
    const __m128i blue47 = _mm_add_epi32(_mm_madd_epi16(chroma47, blueCoefficients), bias);
    const __m128i green03 = _mm_add_epi32(_mm_madd_epi16(chroma03, greenCoefficients), bias);
    const __m128i green47 = _mm_add_epi32(_mm_madd_epi16(chroma47, greenCoefficients), bias);
    const __m128i red03 = _mm_add_epi32(_mm_madd_epi16(chroma03, redCoefficients), bias);
    const __m128i red47 = _mm_add_epi32(_mm_madd_epi16(chroma47, redCoefficients), bias);

    for (const auto& [row, out] : {std::pair{y0, out0}, std::pair{y1, out1}}) {
        const __m128i luma = _mm_unpacklo_epi8(_mm_loadl_epi64(vectorAt<__m128i>(row)), zero);
        const __m128i luma03 = _mm_madd_epi16(_mm_unpacklo_epi16(luma, zero), lumaCoefficients);
        const __m128i luma47 = _mm_madd_epi16(_mm_unpackhi_epi16(luma, zero), lumaCoefficients);
        const auto channel = [&](__m128i low, __m128i high) {
            return _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(luma03, low), rgbShift),
                _mm_srai_epi32(_mm_add_epi32(luma47, high), rgbShift));
        };
        const __m128i blueGreen = _mm_packus_epi16(channel(blue03, blue47), channel(green03, green47));
        const __m128i redAlpha = _mm_packus_epi16(channel(red03, red47), alpha);
        const __m128i bg = _mm_unpacklo_epi8(blueGreen, _mm_srli_si128(blueGreen, 8)); // B0 G0 B1 G1 ...
        const __m128i ra = _mm_unpacklo_epi8(redAlpha, _mm_srli_si128(redAlpha, 8));
        _mm_storeu_si128(vectorAt<__m128i>(out), _mm_unpacklo_epi16(bg, ra));
        _mm_storeu_si128(vectorAt<__m128i>(out + 16), _mm_unpackhi_epi16(bg, ra));
    }
}

void sse2RgbRowPair(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* u, const std::uint8_t* v,
    std::uint8_t* out0, std::uint8_t* out1, int width)
{
    constexpr int step = 8;
    const int evenWidth = width & ~1;
    int x = 0;
    for (; x + step <= evenWidth; x += step) {
        sse2RgbBlock(y0 + x, y1 + x, u + x / 2, v + x / 2, out0 + std::ptrdiff_t{x} * 4, out1 + std::ptrdiff_t{x} * 4);
    }
    if (x < evenWidth && evenWidth >= step) {
        x = evenWidth - step; // as in sse2RowPair
        sse2RgbBlock(y0 + x, y1 + x, u + x / 2, v + x / 2, out0 + std::ptrdiff_t{x} * 4, out1 + std::ptrdiff_t{x} * 4);
        x = evenWidth;
    }
    scalarRgbColumns(y0, y1, u, v, out0, out1, x, width);
}

#define ZR_AVX2 __attribute__((target("avx2")))

ZR_AVX2 inline __m256i pairSums256(__m256i a, __m256i b)
{
    const __m256 fa = _mm256_castsi256_ps(a);
    const __m256 fb = _mm256_castsi256_ps(b);
    const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm256_add_epi32(even, odd);
}

ZR_AVX2 inline __m256i avx2Luma(__m256i first, __m256i second, __m256i coefficients, __m256i offset)
{
    const __m256i sums = pairSums256(_mm256_madd_epi16(first, coefficients), _mm256_madd_epi16(second, coefficients));
    return _mm256_srai_epi32(_mm256_add_epi32(sums, offset), lumaShift);
}

ZR_AVX2 inline __m256i avx2Chroma(__m256i blocksA, __m256i blocksB, __m256i coefficients, __m256i offset)
{
    const __m256i sums
        = pairSums256(_mm256_madd_epi16(blocksA, coefficients), _mm256_madd_epi16(blocksB, coefficients));
    return _mm256_srai_epi32(_mm256_add_epi32(sums, offset), chromaShift);
}

// Sixteen pixels of each row of a pair. The unpacks and packs work within 128-bit lanes, so
// results come out with the lanes' quarters interleaved; one dword permutation at the end
// puts them in order.
ZR_AVX2 inline void avx2Block(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0, std::uint8_t* y1,
    std::uint8_t* u, std::uint8_t* v)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lumaCoefficients = _mm256_setr_epi16(yB, yG, yR, 0, yB, yG, yR, 0, yB, yG, yR, 0, yB, yG, yR, 0);
    const __m256i uCoefficients = _mm256_setr_epi16(uB, uG, uR, 0, uB, uG, uR, 0, uB, uG, uR, 0, uB, uG, uR, 0);
    const __m256i vCoefficients = _mm256_setr_epi16(vB, vG, vR, 0, vB, vG, vR, 0, vB, vG, vR, 0, vB, vG, vR, 0);
    const __m256i lumaOffset = _mm256_set1_epi32(lumaBias);
    const __m256i chromaOffset = _mm256_set1_epi32(chromaBias);
    const __m256i inOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);

    const __m256i a0 = _mm256_loadu_si256(vectorAt<__m256i>(row0)); // pixels 0-3 | 4-7
    const __m256i b0 = _mm256_loadu_si256(vectorAt<__m256i>(row0 + 32)); // pixels 8-11 | 12-15
    const __m256i a1 = _mm256_loadu_si256(vectorAt<__m256i>(row1));
    const __m256i b1 = _mm256_loadu_si256(vectorAt<__m256i>(row1 + 32));
    // As words: pixels 0-1 | 4-5, 2-3 | 6-7, 8-9 | 12-13, 10-11 | 14-15.
    const __m256i w0r0 = _mm256_unpacklo_epi8(a0, zero);
    const __m256i w1r0 = _mm256_unpackhi_epi8(a0, zero);
    const __m256i w2r0 = _mm256_unpacklo_epi8(b0, zero);
    const __m256i w3r0 = _mm256_unpackhi_epi8(b0, zero);
    const __m256i w0r1 = _mm256_unpacklo_epi8(a1, zero);
    const __m256i w1r1 = _mm256_unpackhi_epi8(a1, zero);
    const __m256i w2r1 = _mm256_unpacklo_epi8(b1, zero);
    const __m256i w3r1 = _mm256_unpackhi_epi8(b1, zero);

    // Luma 0-3 | 4-7 and 8-11 | 12-15 per row; packed, each lane holds 0-3, 8-11 | 4-7, 12-15.
    const __m256i luma0 = _mm256_packs_epi32(
        avx2Luma(w0r0, w1r0, lumaCoefficients, lumaOffset), avx2Luma(w2r0, w3r0, lumaCoefficients, lumaOffset));
    const __m256i luma1 = _mm256_packs_epi32(
        avx2Luma(w0r1, w1r1, lumaCoefficients, lumaOffset), avx2Luma(w2r1, w3r1, lumaCoefficients, lumaOffset));
    const __m256i lumaBytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(luma0, luma1), inOrder);
    _mm_storeu_si128(vectorAt<__m128i>(y0), _mm256_castsi256_si128(lumaBytes));
    _mm_storeu_si128(vectorAt<__m128i>(y1), _mm256_extracti128_si256(lumaBytes, 1));

    const __m256i s0 = _mm256_add_epi16(w0r0, w0r1);
    const __m256i s1 = _mm256_add_epi16(w1r0, w1r1);
    const __m256i s2 = _mm256_add_epi16(w2r0, w2r1);
    const __m256i s3 = _mm256_add_epi16(w3r0, w3r1);
    // Blocks 0-1 | 2-3 and 4-5 | 6-7.
    const __m256i blocksA = _mm256_add_epi16(_mm256_unpacklo_epi64(s0, s1), _mm256_unpackhi_epi64(s0, s1));
    const __m256i blocksB = _mm256_add_epi16(_mm256_unpacklo_epi64(s2, s3), _mm256_unpackhi_epi64(s2, s3));
    // Cb and Cr 0, 1, 4, 5 | 2, 3, 6, 7; packed and put in order, the lanes are Cb 0-7 | Cr 0-7.
    const __m256i chroma
        = _mm256_permutevar8x32_epi32(_mm256_packs_epi32(avx2Chroma(blocksA, blocksB, uCoefficients, chromaOffset),
                                          avx2Chroma(blocksA, blocksB, vCoefficients, chromaOffset)),
            inOrder);
    const __m256i chromaBytes = _mm256_packus_epi16(chroma, chroma);
    _mm_storel_epi64(vectorAt<__m128i>(u), _mm256_castsi256_si128(chromaBytes));
    _mm_storel_epi64(vectorAt<__m128i>(v), _mm256_extracti128_si256(chromaBytes, 1));
}

ZR_AVX2 void avx2RowPair(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0, std::uint8_t* y1,
    std::uint8_t* u, std::uint8_t* v, int width)
{
    constexpr int step = 16;
    const int evenWidth = width & ~1;
    int x = 0;
    for (; x + step <= evenWidth; x += step) {
        avx2Block(row0 + std::ptrdiff_t{x} * 4, row1 + std::ptrdiff_t{x} * 4, y0 + x, y1 + x, u + x / 2, v + x / 2);
    }
    if (x < evenWidth && evenWidth >= step) {
        x = evenWidth - step; // as in sse2RowPair
        avx2Block(row0 + std::ptrdiff_t{x} * 4, row1 + std::ptrdiff_t{x} * 4, y0 + x, y1 + x, u + x / 2, v + x / 2);
        x = evenWidth;
    }
    if (x + 8 <= evenWidth) {
        sse2Block(row0 + std::ptrdiff_t{x} * 4, row1 + std::ptrdiff_t{x} * 4, y0 + x, y1 + x, u + x / 2, v + x / 2);
        x += 8;
    }
    scalarColumns(row0, row1, y0, y1, u, v, x, width);
}

// Sixteen pixels of each row of a pair: the sums in 32-bit lanes, eight pixels to a register
// in order. The packs work within 128-bit lanes, so words come out as pixels 0-3, 8-11 |
// 4-7, 12-15; after the bytes of each lane are interleaved, the low and high 16-bit unpacks
// give pixels 0-7 and 8-15 in order, as they are stored.
ZR_AVX2 inline __m256i avx2Channel(__m256i luma0, __m256i luma1, __m256i terms0, __m256i terms1)
{
    return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(luma0, terms0), rgbShift),
        _mm256_srai_epi32(_mm256_add_epi32(luma1, terms1), rgbShift));
}

ZR_AVX2 inline void avx2RgbRow(const std::uint8_t* row, const __m256i (&blue)[2], const __m256i (&green)[2],
    const __m256i (&red)[2], std::uint8_t* out)
{
    const __m256i lumaCoefficients = _mm256_set1_epi32(lumaScale);
    // Each lane's eight blue (red) bytes, then its eight green (alpha) bytes, interleaved.
    const __m256i interleave = _mm256_setr_epi8(
        0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    const __m256i luma0
        = _mm256_madd_epi16(_mm256_cvtepu8_epi32(_mm_loadl_epi64(vectorAt<__m128i>(row))), lumaCoefficients);
    const __m256i luma1
        = _mm256_madd_epi16(_mm256_cvtepu8_epi32(_mm_loadl_epi64(vectorAt<__m128i>(row + 8))), lumaCoefficients);
    // Saturating packs clamp to 0..255 on the way.
    const __m256i blueGreen = _mm256_packus_epi16(
        avx2Channel(luma0, luma1, blue[0], blue[1]), avx2Channel(luma0, luma1, green[0], green[1]));
    const __m256i redAlpha = _mm256_packus_epi16(avx2Channel(luma0, luma1, red[0], red[1]), _mm256_set1_epi16(255));
    const __m256i bg = _mm256_shuffle_epi8(blueGreen, interleave);
    const __m256i ra = _mm256_shuffle_epi8(redAlpha, interleave);
    _mm256_storeu_si256(vectorAt<__m256i>(out), _mm256_unpacklo_epi16(bg, ra));
    _mm256_storeu_si256(vectorAt<__m256i>(out + 32), _mm256_unpackhi_epi16(bg, ra));
}

ZR_AVX2 inline void avx2RgbBlock(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* u,
    const std::uint8_t* v, std::uint8_t* out0, std::uint8_t* out1)
{
    const __m256i half = _mm256_set1_epi16(128);
    const __m256i bias = _mm256_set1_epi32(rgbBias);
    const __m256i blueCoefficients = _mm256_set1_epi32(bU & 0xFFFF);
    const __m256i greenCoefficients
        = _mm256_set1_epi32(static_cast<int>((gU & 0xFFFF) | (static_cast<unsigned>(gV) << 16)));
    const __m256i redCoefficients = _mm256_set1_epi32(static_cast<int>(static_cast<unsigned>(rV) << 16));

    __m256i blue[2];
    __m256i green[2];
    __m256i red[2];
    for (int part = 0; part < 2; ++part) {
        const __m256i chroma = _mm256_sub_epi16(
            _mm256_cvtepu8_epi16(duplicatedChroma(u + std::ptrdiff_t{part} * 4, v + std::ptrdiff_t{part} * 4)), half);
        blue[part] = _mm256_add_epi32(_mm256_madd_epi16(chroma, blueCoefficients), bias);
        green[part] = _mm256_add_epi32(_mm256_madd_epi16(chroma, greenCoefficients), bias);
        red[part] = _mm256_add_epi32(_mm256_madd_epi16(chroma, redCoefficients), bias);
    }
    avx2RgbRow(y0, blue, green, red, out0);
    avx2RgbRow(y1, blue, green, red, out1);
}

ZR_AVX2 void avx2RgbRowPair(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* u,
    const std::uint8_t* v, std::uint8_t* out0, std::uint8_t* out1, int width)
{
    constexpr int step = 16;
    const int evenWidth = width & ~1;
    int x = 0;
    for (; x + step <= evenWidth; x += step) {
        avx2RgbBlock(y0 + x, y1 + x, u + x / 2, v + x / 2, out0 + std::ptrdiff_t{x} * 4, out1 + std::ptrdiff_t{x} * 4);
    }
    if (x < evenWidth && evenWidth >= step) {
        x = evenWidth - step; // as in sse2RowPair
        avx2RgbBlock(y0 + x, y1 + x, u + x / 2, v + x / 2, out0 + std::ptrdiff_t{x} * 4, out1 + std::ptrdiff_t{x} * 4);
        x = evenWidth;
    }
    if (x + 8 <= evenWidth) {
        sse2RgbBlock(y0 + x, y1 + x, u + x / 2, v + x / 2, out0 + std::ptrdiff_t{x} * 4, out1 + std::ptrdiff_t{x} * 4);
        x += 8;
    }
    scalarRgbColumns(y0, y1, u, v, out0, out1, x, width);
}

#undef ZR_AVX2

#endif // ZR_BT709_X86

RowPairKernel rowPairKernel(Bt709Kernel kernel)
{
    switch (kernel) {
    case Bt709Kernel::scalar:
        break;
#if ZR_BT709_X86
    case Bt709Kernel::sse2:
        return sse2RowPair;
    case Bt709Kernel::avx2:
        return avx2RowPair;
#else
    case Bt709Kernel::sse2:
    case Bt709Kernel::avx2:
        break;
#endif
    }
    return scalarRowPair;
}

RgbRowPairKernel rgbRowPairKernel(Bt709Kernel kernel)
{
    switch (kernel) {
    case Bt709Kernel::scalar:
        break;
#if ZR_BT709_X86
    case Bt709Kernel::sse2:
        return sse2RgbRowPair;
    case Bt709Kernel::avx2:
        return avx2RgbRowPair;
#else
    case Bt709Kernel::sse2:
    case Bt709Kernel::avx2:
        break;
#endif
    }
    return scalarRgbRowPair;
}

} // namespace

bool isAvailable(Bt709Kernel kernel)
{
    switch (kernel) {
#if ZR_BT709_X86
    case Bt709Kernel::scalar:
    case Bt709Kernel::sse2:
        return true;
    case Bt709Kernel::avx2:
        return __builtin_cpu_supports("avx2") != 0;
#else
    case Bt709Kernel::scalar:
        return true;
    case Bt709Kernel::sse2:
    case Bt709Kernel::avx2:
        return false;
#endif
    }
    return false;
}

Bt709Kernel fastestBt709Kernel()
{
    for (const Bt709Kernel kernel : {Bt709Kernel::avx2, Bt709Kernel::sse2}) {
        if (isAvailable(kernel)) {
            return kernel;
        }
    }
    return Bt709Kernel::scalar;
}

void convertBgrxToI420Bt709(
    Bt709Kernel kernel, BgrxView source, const I420Planes& destination, int firstRow, int endRow)
{
    const RowPairKernel rowPair = isAvailable(kernel) ? rowPairKernel(kernel) : scalarRowPair;
    endRow = std::min(endRow, source.height);
    for (int row = std::max(firstRow, 0) & ~1; row < endRow; row += 2) {
        const int below = row + 1 < source.height ? row + 1 : row; // an odd last row pairs with itself
        std::uint8_t* y0 = destination.y + std::ptrdiff_t{row} * destination.yStride;
        rowPair(source.data + std::ptrdiff_t{row} * source.stride, source.data + std::ptrdiff_t{below} * source.stride,
            y0, destination.y + std::ptrdiff_t{below} * destination.yStride,
            destination.u + std::ptrdiff_t{row / 2} * destination.uStride,
            destination.v + std::ptrdiff_t{row / 2} * destination.vStride, source.width);
    }
}

void convertI420ToBgraBt709(Bt709Kernel kernel, const ConstI420Planes& source, int width, int height,
    std::uint8_t* bgra, std::ptrdiff_t stride, int firstRow, int endRow)
{
    const RgbRowPairKernel rowPair = isAvailable(kernel) ? rgbRowPairKernel(kernel) : scalarRgbRowPair;
    endRow = std::min(endRow, height);
    for (int row = std::max(firstRow, 0) & ~1; row < endRow; row += 2) {
        const int below = row + 1 < height ? row + 1 : row; // an odd last row pairs with itself
        rowPair(source.y + std::ptrdiff_t{row} * source.yStride, source.y + std::ptrdiff_t{below} * source.yStride,
            source.u + std::ptrdiff_t{row / 2} * source.uStride, source.v + std::ptrdiff_t{row / 2} * source.vStride,
            bgra + std::ptrdiff_t{row} * stride, bgra + std::ptrdiff_t{below} * stride, width);
    }
}

} // namespace zr
