#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "Support/Bytes.h"

namespace zr {

// A borrowed picture of 4-byte pixels in memory order B, G, R, X (X is padding, or alpha
// for decoded pictures). Valid only as long as its owner says.
struct BgrxView {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    std::ptrdiff_t stride = 0; // bytes from one row to the next

    bool empty() const { return data == nullptr || width <= 0 || height <= 0; }
};

// Allocates like std::allocator but leaves elements that are grown into a vector unset: a
// picture's bytes are all written by whoever fills it, so zeroing megabytes first per
// decoded picture would only cost time.
template <class T> struct UninitializedAllocator : std::allocator<T> {
    using value_type = T;
    // NOLINTNEXTLINE(readability-identifier-naming): the name the standard library looks for
    template <class U> struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept { } // NOLINT: as std::allocator
    template <class U> void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args> void construct(U* at, Args&&... args)
    {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

// The bytes of a picture; resize() leaves new bytes unset.
using PictureBytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

// An owned BGRA picture, rows packed (stride = width x 4): what the decoders hand to the viewer.
struct VideoImage {
    int width = 0;
    int height = 0;
    PictureBytes pixels; // every byte written by whoever fills the picture

    std::ptrdiff_t stride() const { return static_cast<std::ptrdiff_t>(width) * 4; }
    BgrxView view() const { return {pixels.data(), width, height, stride()}; }
    // The B, G, R, A bytes of one pixel.
    const std::uint8_t* pixel(int x, int y) const
    {
        return pixels.data() + static_cast<std::ptrdiff_t>(y) * stride() + static_cast<std::ptrdiff_t>(x) * 4;
    }
};

// The largest picture any decoding path accepts from a peer (8K UHD). A header that claims
// more is refused before anything is allocated for it.
inline constexpr int maxPictureSide = 8192;
inline constexpr std::int64_t maxPicturePixels = std::int64_t{7680} * 4320;

constexpr bool acceptablePictureSize(std::int64_t width, std::int64_t height)
{
    return width > 0 && height > 0 && width <= maxPictureSide && height <= maxPictureSide
        && width * height <= maxPicturePixels;
}

} // namespace zr
