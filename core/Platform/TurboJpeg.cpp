#include "Platform/TurboJpeg.h"

#include <turbojpeg.h>

#include <limits>
#include <memory>

namespace zr::turbojpeg {

namespace {

struct HandleDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

struct BufferDeleter {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

} // namespace

std::optional<Bytes> compressBgrx(BgrxView picture, int qualityPercent)
{
    if (picture.empty() || picture.stride < static_cast<std::ptrdiff_t>(picture.width) * 4
        || picture.stride > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    const Handle handle(tjInitCompress());
    if (!handle) {
        return std::nullopt;
    }
    unsigned char* raw = nullptr;
    unsigned long size = 0;
    const int status = tjCompress2(handle.get(), picture.data, picture.width, static_cast<int>(picture.stride),
        picture.height, TJPF_BGRX, &raw, &size, TJSAMP_420, qualityPercent, 0);
    const std::unique_ptr<unsigned char, BufferDeleter> buffer(raw);
    if (status != 0 || raw == nullptr || size == 0) {
        return std::nullopt;
    }
    return Bytes(raw, raw + size);
}

std::optional<VideoImage> decompressToBgra(ByteView jpeg)
{
    if (jpeg.empty() || jpeg.size() > std::numeric_limits<unsigned long>::max()) {
        return std::nullopt;
    }
    const Handle handle(tjInitDecompress());
    if (!handle) {
        return std::nullopt;
    }
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    if (tjDecompressHeader3(handle.get(), jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace) != 0
        || !acceptablePictureSize(width, height)) {
        return std::nullopt;
    }
    VideoImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    if (tjDecompress2(handle.get(), jpeg.data(), jpeg.size(), image.pixels.data(), width,
            static_cast<int>(image.stride()), height, TJPF_BGRA, 0)
        != 0) {
        // A truncated but readable file still yields a picture; a real failure does not.
        if (tjGetErrorCode(handle.get()) == TJERR_FATAL) {
            return std::nullopt;
        }
    }
    return image;
}

} // namespace zr::turbojpeg
