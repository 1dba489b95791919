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
    // libx264's slice threads; 0 takes x264ThreadCount() for the cores this process may use.
    int threads = 0;
};

// The slice-thread count with the lowest latency per frame at 1080p30, measured by the
// video benchmark on 2 and 8 cores: past a few threads, waking them all costs more than
// the smaller slices gain.
int x264ThreadCount(int usableCores);
// The cores this process may run on (its affinity), at least 1.
int usableCoreCount();

// What a failed open of a hardware encoder means for the next one. Only a device, driver or
// encoder that is not there at all ("no such device") rules the back end out for the rest of
// the process: the machine will not grow one. Anything else (settings the device refuses, a
// busy or failing driver) is logged and tried again at the next open.
enum class HardwareOpenVerdict { absent, retryLater };
// `code` is the libav error the open ended with (AVERROR(ENODEV), AVERROR_ENCODER_NOT_FOUND, ...).
HardwareOpenVerdict hardwareOpenVerdict(int code);

class LibavH264Encoder;

// An opened encoder, or why none opened.
struct H264EncoderOpening {
    std::unique_ptr<LibavH264Encoder> encoder;
    std::string error; // set when there is no encoder
};

// One libavcodec H.264 encoding session: the machine's hardware encoder when it has one that
// opens (NVENC, then VA-API), else libx264 tuned for latency. Not thread-safe; the owner
// serialises calls. Failures are logged on the "encoder" channel.
class LibavH264Encoder {
public:
    struct Packet {
        Bytes annexB; // one access unit as the encoder wrote it
        bool keyframe = false;
    };

    // No encoder, and the reason, when none opens with these settings. Hardware encoders that
    // fail are logged and skipped in favour of the next one.
    static H264EncoderOpening open(const H264EncoderSettings& settings);
    ~LibavH264Encoder();
    LibavH264Encoder(const LibavH264Encoder&) = delete;
    LibavH264Encoder& operator=(const LibavH264Encoder&) = delete;

    // Encodes one I420 picture of the session's size; `ptsMs` must increase from call to call.
    // A forced keyframe is an IDR picture. Nothing when the encoder failed or produced no unit;
    // the first failure of the session is logged with libav's reason.
    std::optional<Packet> encode(const YuvPicture& picture, std::int64_t ptsMs, bool forceKeyframe);

    // The libavcodec encoder in use ("libx264", "h264_nvenc", "h264_vaapi").
    const std::string& encoderName() const;

private:
    struct State;
    explicit LibavH264Encoder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace zr
