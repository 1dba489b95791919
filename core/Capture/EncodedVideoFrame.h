#pragma once

#include <cstdint>

#include "Models/ProtocolMessages.h"
#include "Support/Bytes.h"

namespace zr {

// One encoded picture, ready to go behind a VideoFrameHeader.
struct EncodedVideoFrame {
    VideoCodecType codec = VideoCodecType::h264AnnexB;
    bool isKeyframe = false; // decodable on its own; always true for JPEG
    int width = 0;
    int height = 0;
    std::uint64_t timestampMs = 0; // milliseconds since 1970 when the frame was produced
    Bytes payload; // an Annex-B access unit or a JPEG file
};

} // namespace zr
