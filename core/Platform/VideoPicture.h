#pragma once

#include <memory>

#include "Models/VideoImage.h"

struct AVFrame;

namespace zr {

// A planar YUV picture in a reference-counted libav frame: I420 (BT.709, limited range) as
// converted from the screen, or whatever layout a decoder produced. Copies share the planes.
class YuvPicture {
public:
    // A new I420 picture of that size (even sizes; the encoder's sizes always are).
    static std::shared_ptr<YuvPicture> allocateI420(int width, int height);
    // Takes a new reference to a decoded frame's buffers.
    static std::shared_ptr<YuvPicture> referencing(const AVFrame* frame);

    ~YuvPicture();
    YuvPicture(const YuvPicture&) = delete;
    YuvPicture& operator=(const YuvPicture&) = delete;

    int width() const;
    int height() const;
    const AVFrame* frame() const { return frame_; }
    AVFrame* mutableFrame() { return frame_; }

private:
    explicit YuvPicture(AVFrame* frame) : frame_(frame) { }
    AVFrame* frame_;
};

} // namespace zr
