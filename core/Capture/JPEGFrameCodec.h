#pragma once

#include <optional>
#include <string>

#include "Models/VideoImage.h"
#include "Support/Bytes.h"

namespace zr {

// JPEG pictures for peers that cannot decode H.264.
class JPEGFrameCodec {
public:
    JPEGFrameCodec() = delete;

    // JPEG file bytes of the picture at a quality of 0 to 1, or nothing.
    static std::optional<Bytes> encode(BgrxView picture, double quality);
    // The picture in a JPEG file, or nothing for a broken or oversized one (or one with too
    // many scans); `whyNot` (when given) then says why.
    static std::optional<VideoImage> decode(ByteView jpeg, std::string* whyNot = nullptr);
};

} // namespace zr
