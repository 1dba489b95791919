// The controller's H.264 path fed arbitrary bytes: the Annex-B splitter, parameter-set
// tracking, libavcodec and the conversion to BGRA must never crash or run away with memory.
//
// Input: a sequence of video payloads, each behind a 2-byte big-endian length (a length past
// the end takes what is left), decoded in order by one fresh decoder, so that P-frames meet
// the references earlier payloads left. A payload that looks like JPEG goes through the JPEG
// decoder instead, up to four per input: a JPEG payload may legitimately be an 8K picture of
// up to 32 scans, over half a second to decode, and 64 of them would exceed the per-input time
// limit without any fault. For the same reason the H.264 payloads of one input stop once
// pictures of twice the largest size have come out: an 8K stream decodes at a few pictures a
// second under AddressSanitizer, and 64 of them take over a minute.
#include <cstddef>
#include <cstdint>

#include "Capture/H264StreamDecoder.h"
#include "Capture/JPEGFrameCodec.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    zr::H264StreamDecoder decoder;
    std::size_t offset = 0;
    int jpegs = 0;
    std::int64_t pixels = 0;
    constexpr std::int64_t pixelBudget = 2 * zr::maxPicturePixels;
    for (int payloads = 0; offset + 2 <= size && payloads < 64 && pixels < pixelBudget; ++payloads) {
        const std::size_t length = (std::size_t{data[offset]} << 8) | data[offset + 1];
        offset += 2;
        const std::size_t take = length < size - offset ? length : size - offset;
        const zr::ByteView payload(data + offset, take);
        offset += take;
        if (take >= 2 && payload[0] == 0xFF && payload[1] == 0xD8) {
            if (++jpegs > 4) {
                continue;
            }
            if (const auto image = zr::JPEGFrameCodec::decode(payload)) {
                ZR_FUZZ_CHECK(zr::acceptablePictureSize(image->width, image->height));
            }
            continue;
        }
        for (const auto& image : decoder.decode(payload)) {
            // Every picture that comes out is whole and within the size limit.
            ZR_FUZZ_CHECK(zr::acceptablePictureSize(image.width, image.height));
            pixels += std::int64_t{image.width} * image.height;
            ZR_FUZZ_CHECK(image.pixels.size()
                == static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4);
        }
    }
    return 0;
}
