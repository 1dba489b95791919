#pragma once

#include <optional>
#include <string>

#include "Models/VideoImage.h"
#include "Support/Bytes.h"

namespace zr::turbojpeg {

// JPEG file bytes of a BGRX picture at a quality of 1 to 100 (4:2:0 chroma); nothing on failure.
std::optional<Bytes> compressBgrx(BgrxView picture, int qualityPercent);

// Progressive files take one pass over the whole picture per scan, so a small file with
// thousands of scans could keep the decoder busy for many seconds. Encoders' progressive
// scripts use at most 18 (libjpeg's for four components); we decode up to this many.
inline constexpr int maxJpegScans = 32;

// The picture in a JPEG file as BGRA. The header's size is checked against the largest
// picture we accept before any pixel memory is allocated, and the number of scans against
// maxJpegScans before any is decoded; nothing for a refused or broken file, and `whyNot`
// (when given) then says why.
std::optional<VideoImage> decompressToBgra(ByteView jpeg, std::string* whyNot = nullptr);

} // namespace zr::turbojpeg
