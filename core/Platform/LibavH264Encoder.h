#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Platform/VideoPicture.h"
#include "Support/Bytes.h"

namespace zr {

// What one encoding session is built for. Sizes are already even and at least 16.
struct H264EncoderSettings {
    int width = 0;
    int height = 0;
    std::int64_t bitrateBps = 0;
    int fps = 0;
    // Peak rate the encoder may spend in any one second, in bytes.
    std::int64_t maxBytesPerSecond = 0;
};

// One libavcodec H.264 encoding session: the machine's hardware encoder when it has one that
// opens (NVENC, then VA-API), else libx264 tuned for latency. Not thread-safe; the owner
// serialises calls.
class LibavH264Encoder {
public:
    struct Packet {
        Bytes annexB; // one access unit as the encoder wrote it
        bool keyframe = false;
    };

    // Nothing when no encoder opens with these settings.
    static std::unique_ptr<LibavH264Encoder> open(const H264EncoderSettings& settings);
    ~LibavH264Encoder();
    LibavH264Encoder(const LibavH264Encoder&) = delete;
    LibavH264Encoder& operator=(const LibavH264Encoder&) = delete;

    // Encodes one I420 picture of the session's size; `ptsMs` must increase from call to call.
    // A forced keyframe is an IDR picture. Nothing when the encoder failed or produced no unit.
    std::optional<Packet> encode(const YuvPicture& picture, std::int64_t ptsMs, bool forceKeyframe);

    // The libavcodec encoder in use ("libx264", "h264_nvenc", "h264_vaapi").
    const std::string& encoderName() const;

private:
    struct State;
    explicit LibavH264Encoder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace zr
