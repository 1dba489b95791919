#pragma once

#include <optional>

#include "Models/VideoImage.h"
#include "Support/Bytes.h"

namespace zr::turbojpeg {

// JPEG file bytes of a BGRX picture at a quality of 1 to 100 (4:2:0 chroma); nothing on failure.
std::optional<Bytes> compressBgrx(BgrxView picture, int qualityPercent);

// The picture in a JPEG file as BGRA. The header's size is checked against the largest
// picture we accept before any pixel memory is allocated; nothing for a refused or broken file.
std::optional<VideoImage> decompressToBgra(ByteView jpeg);

} // namespace zr::turbojpeg
