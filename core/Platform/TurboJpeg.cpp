#include "Platform/TurboJpeg.h"

#include <turbojpeg.h>

#include <limits>
#include <memory>
#include <string>
#include <utility>

namespace zr::turbojpeg {

namespace {

struct HandleDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

struct BufferDeleter {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

std::nullopt_t refuse(std::string* whyNot, std::string reason)
{
    if (whyNot != nullptr) {
        *whyNot = std::move(reason);
    }
    return std::nullopt;
}

bool isRestartMarker(std::uint8_t marker)
{
    return marker >= 0xD0 && marker <= 0xD7;
}

// The start-of-scan markers in a JPEG file, counted by walking its segments and skipping
// each scan's entropy-coded data (up to the next marker that is neither a stuffed zero nor a
// restart marker). One pass over the bytes; stops at the end of the image or of the bytes.
std::size_t countScans(ByteView jpeg)
{
    std::size_t scans = 0;
    std::size_t at = 2; // after the start-of-image marker
    while (at + 1 < jpeg.size()) {
        if (jpeg[at] != 0xFF || jpeg[at + 1] == 0xFF) {
            ++at; // stray bytes between segments, or fill bytes before a marker
            continue;
        }
        const std::uint8_t marker = jpeg[at + 1];
        if (marker == 0xD9) {
            break; // end of image
        }
        if (marker == 0x00 || marker == 0x01 || marker == 0xD8 || isRestartMarker(marker)) {
            at += 2; // markers without a length
            continue;
        }
        if (at + 3 >= jpeg.size()) {
            break;
        }
        const std::size_t length = (std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
        at += 2 + length;
        if (marker == 0xDA) {
            ++scans;
            while (
                at + 1 < jpeg.size() && !(jpeg[at] == 0xFF && jpeg[at + 1] != 0x00 && !isRestartMarker(jpeg[at + 1]))) {
                ++at;
            }
        }
    }
    return scans;
}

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

std::optional<VideoImage> decompressToBgra(ByteView jpeg, std::string* whyNot)
{
    if (jpeg.empty() || jpeg.size() > std::numeric_limits<unsigned long>::max()) {
        return refuse(whyNot, jpeg.empty() ? "empty JPEG file" : "JPEG file too large");
    }
    const Handle handle(tjInitDecompress());
    if (!handle) {
        return refuse(whyNot, tjGetErrorStr2(nullptr));
    }
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    if (tjDecompressHeader3(handle.get(), jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace) != 0) {
        return refuse(whyNot, tjGetErrorStr2(handle.get()));
    }
    if (!acceptablePictureSize(width, height)) {
        return refuse(whyNot,
            "a picture of " + std::to_string(width) + "x" + std::to_string(height) + " is larger than we accept");
    }
    if (const std::size_t scans = countScans(jpeg); scans > static_cast<std::size_t>(maxJpegScans)) {
        return refuse(whyNot,
            "a JPEG file with " + std::to_string(scans) + " scans (at most " + std::to_string(maxJpegScans)
                + " are decoded)");
    }
    VideoImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    // TurboJPEG's own scan limit as well, should its count of the scans ever differ from ours.
    if (tjDecompress2(handle.get(), jpeg.data(), jpeg.size(), image.pixels.data(), width,
            static_cast<int>(image.stride()), height, TJPF_BGRA, TJFLAG_LIMITSCANS)
        != 0) {
        // A truncated but readable file still yields a picture; a real failure does not.
        if (tjGetErrorCode(handle.get()) == TJERR_FATAL) {
            return refuse(whyNot, tjGetErrorStr2(handle.get()));
        }
    }
    return image;
}

} // namespace zr::turbojpeg
