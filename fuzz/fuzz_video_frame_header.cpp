// The video frame header decoder against arbitrary bytes. When it decodes, encoding gives
// back the first 18 bytes, with the keyframe byte normalised to 0 or 1.

#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "Models/ProtocolMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using zr::VideoFrameHeader;
    const zr::ByteView input(data, size);
    const auto header = VideoFrameHeader::decode(input);

    const bool decodable = size >= VideoFrameHeader::byteSize && (data[0] == 1 || data[0] == 2);
    ZR_FUZZ_CHECK(header.has_value() == decodable);
    if (!header) {
        return 0;
    }

    const zr::Bytes encoded = header->encode();
    ZR_FUZZ_CHECK(encoded.size() == VideoFrameHeader::byteSize);
    for (std::size_t i = 0; i < VideoFrameHeader::byteSize; ++i) {
        const std::uint8_t expected = i == 1 ? (data[1] != 0 ? 1 : 0) : data[i];
        ZR_FUZZ_CHECK(encoded[i] == expected);
    }
    ZR_FUZZ_CHECK(VideoFrameHeader::decode(encoded) == header);

    // The same bytes seen through a view into a larger buffer.
    zr::Bytes shifted{0xEE};
    shifted.insert(shifted.end(), data, data + size);
    ZR_FUZZ_CHECK(VideoFrameHeader::decode(zr::ByteView(shifted).subspan(1)) == header);
    return 0;
}
