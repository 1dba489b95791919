#pragma once

// Owning handles for the libavcodec, libavutil and libswscale objects the video layers use.
// Only Platform sources include this header; everything above sees our own types.

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace zr::av {

struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct SwsContextDeleter {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};
struct BufferRefDeleter {
    void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextDeleter>;
using BufferRefPtr = std::unique_ptr<AVBufferRef, BufferRefDeleter>;

// av_err2str without the compound literal, for log lines.
std::string errorText(int code);

// The last error libav logged on this thread since the previous call (empty when none), and
// forgets it. Call it before an operation to drop what an earlier one left.
std::string takeLastLoggedError();

// errorText(code) followed by what libav logged about it on this thread, in parentheses.
std::string failureText(int code);

// Keeps libav's own logging quiet unless ZR_AV_LOG is set; called by every layer that opens a codec.
void configureLogging();

} // namespace zr::av
