/*
 * Creates and releases the libav frames behind YuvPicture, either with new buffers or as a further
 * reference to a decoder's. A FramePtr owns the frame until it is complete, then release() hands
 * it to the picture, whose destructor frees it. A failure on either path throws std::bad_alloc.
 */
#include "Platform/VideoPicture.h"

#include <new>

#include "Platform/LibAv.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace zr {

std::shared_ptr<YuvPicture> YuvPicture::allocateI420(int width, int height)
{
    av::FramePtr frame(av_frame_alloc());
    if (!frame) {
        throw std::bad_alloc();
    }
    // Format and size must be set before av_frame_get_buffer, which derives the planes and their
    // row lengths from them.
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    frame->color_range = AVCOL_RANGE_MPEG;
    frame->colorspace = AVCOL_SPC_BT709;
    frame->color_primaries = AVCOL_PRI_BT709;
    frame->color_trc = AVCOL_TRC_BT709;
    // 64-byte alignment lets the SIMD paths of every converter and of x264 run on whole rows.
    if (av_frame_get_buffer(frame.get(), 64) < 0) {
        throw std::bad_alloc();
    }
    return std::shared_ptr<YuvPicture>(new YuvPicture(frame.release()));
}

std::shared_ptr<YuvPicture> YuvPicture::referencing(const AVFrame* source)
{
    av::FramePtr frame(av_frame_alloc());
    if (!frame || av_frame_ref(frame.get(), source) < 0) {
        throw std::bad_alloc();
    }
    return std::shared_ptr<YuvPicture>(new YuvPicture(frame.release()));
}

YuvPicture::~YuvPicture()
{
    // Drops this picture's reference only; buffers that another frame still refers to stay alive.
    av_frame_free(&frame_);
}

int YuvPicture::width() const
{
    return frame_->width;
}
int YuvPicture::height() const
{
    return frame_->height;
}

} // namespace zr
