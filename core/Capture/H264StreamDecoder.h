#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Models/VideoImage.h"
#include "Platform/PixelConversion.h"
#include "Support/Bytes.h"

namespace zr {

class LibavH264Decoder;

// The synchronous heart of the H.264 path of HardwareVideoDecoder: parameter-set tracking,
// decoding and conversion to BGRA. Not thread-safe.
class H264StreamDecoder {
public:
    H264StreamDecoder();
    ~H264StreamDecoder();
    H264StreamDecoder(const H264StreamDecoder&) = delete;
    H264StreamDecoder& operator=(const H264StreamDecoder&) = delete;

    // Decodes one Annex-B access unit into the pictures it completes (normally one). Nothing
    // comes out before a payload has brought both parameter sets, nor after new parameter
    // sets until an IDR picture arrives: a P-frame without its references would only show
    // garbage. A payload that fails produces nothing; the first failure after a decoded
    // picture is logged with its reason (channel "decoder"), the ones after it are not.
    std::vector<VideoImage> decode(ByteView payload);

    // Nothing more comes out until an IDR picture arrives, as after new parameter sets: for
    // when a frame of the stream was skipped.
    void waitForKeyframe() { awaitingIdr_ = true; }

    // True once parameter sets have set a decoding context up.
    bool hasSession() const { return codec_ != nullptr; }

private:
    void setUp(ByteView sps, ByteView pps);
    void failed(const std::string& why);

    Bytes sps_;
    Bytes pps_;
    std::unique_ptr<LibavH264Decoder> codec_;
    bool awaitingIdr_ = true;
    bool failureReported_ = false; // since the last decoded picture
    YuvToBgraConverter converter_;
};

} // namespace zr
