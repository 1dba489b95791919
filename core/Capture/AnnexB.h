#pragma once

#include <cstdint>
#include <vector>

#include "Support/Bytes.h"

namespace zr::annexb {

// H.264 NAL unit types this system looks at.
enum NalType : std::uint8_t {
    nonIdrSlice = 1,
    idrSlice = 5,
    sei = 6,
    sequenceParameterSet = 7,
    pictureParameterSet = 8,
    accessUnitDelimiter = 9,
};

inline std::uint8_t nalType(ByteView unit)
{
    return unit.empty() ? 0 : static_cast<std::uint8_t>(unit[0] & 0x1F);
}

// The NAL units of an Annex-B byte stream, as views into it. A start code is 00 00 00 01 or
// 00 00 01 (the longer form wins at an offset); bytes before the first start code are
// dropped, empty units skipped, and a stream without any start code has no units.
std::vector<ByteView> splitUnits(ByteView stream);

// Appends 00 00 00 01 and the unit.
void appendUnit(Bytes& out, ByteView unit);

// Rewrites one encoded access unit into the form this system sends: every unit behind a
// 4-byte start code, access-unit delimiters dropped, and for a keyframe the sequence and
// picture parameter sets first, in that order.
Bytes canonicalAccessUnit(ByteView encoderOutput, bool keyframe);

} // namespace zr::annexb
