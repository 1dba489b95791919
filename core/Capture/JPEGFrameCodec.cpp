/*
 * Passes both directions to TurboJPEG and keeps no state; encoding first turns the 0 to 1 quality
 * into a percentage.
 */
#include "Capture/JPEGFrameCodec.h"

#include "Models/CaptureGeometry.h"
#include "Platform/TurboJpeg.h"

namespace zr {

std::optional<Bytes> JPEGFrameCodec::encode(BgrxView picture, double quality)
{
    return turbojpeg::compressBgrx(picture, jpegQualityPercent(quality));
}

std::optional<VideoImage> JPEGFrameCodec::decode(ByteView jpeg, std::string* whyNot)
{
    return turbojpeg::decompressToBgra(jpeg, whyNot);
}

} // namespace zr
