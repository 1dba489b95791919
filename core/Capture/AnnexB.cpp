/*
 * Cuts an Annex-B byte stream into views of its units and writes units back out behind 4-byte
 * start codes. canonicalAccessUnit() joins the two: it splits the encoder's output, then copies
 * the units into a new buffer in sending order. The views own nothing, so they hold only as long
 * as the bytes they were cut from.
 */
#include "Capture/AnnexB.h"

namespace zr::annexb {

namespace {

// The length of the start code at `offset`, or 0.
std::size_t startCodeAt(ByteView stream, std::size_t offset)
{
    const std::size_t left = stream.size() - offset;
    // With the 3-byte form alone, 67 00 00 00 01 would match one byte later and leave a stray zero
    // at the end of the unit 67.
    if (left >= 4 && stream[offset] == 0 && stream[offset + 1] == 0 && stream[offset + 2] == 0
        && stream[offset + 3] == 1) {
        return 4;
    }
    if (left >= 3 && stream[offset] == 0 && stream[offset + 1] == 0 && stream[offset + 2] == 1) {
        return 3;
    }
    return 0;
}

} // namespace

std::vector<ByteView> splitUnits(ByteView stream)
{
    std::vector<ByteView> units;
    std::size_t unitStart = 0;
    bool inUnit = false;
    std::size_t offset = 0;
    while (offset < stream.size()) {
        // Every start code begins with 00; skip ahead to the next zero byte.
        if (stream[offset] != 0) {
            ++offset;
            continue;
        }
        const std::size_t length = startCodeAt(stream, offset);
        if (length == 0) {
            ++offset;
            continue;
        }
        if (inUnit && offset > unitStart) {
            units.push_back(stream.subspan(unitStart, offset - unitStart));
        }
        offset += length;
        unitStart = offset;
        inUnit = true;
    }
    if (inUnit && unitStart < stream.size()) {
        units.push_back(stream.subspan(unitStart));
    }
    return units;
}

void appendUnit(Bytes& out, ByteView unit)
{
    static constexpr std::uint8_t startCode[] = {0, 0, 0, 1};
    out.insert(out.end(), std::begin(startCode), std::end(startCode));
    out.insert(out.end(), unit.begin(), unit.end());
}

Bytes canonicalAccessUnit(ByteView encoderOutput, bool keyframe)
{
    const std::vector<ByteView> units = splitUnits(encoderOutput);
    Bytes out;
    // A 3-byte start code grows by one byte when written as four, so one spare byte per unit
    // covers the growth.
    out.reserve(encoderOutput.size() + units.size() + 8);
    if (keyframe) {
        // Looping over the types outside and the units inside puts the sequence sets first
        // whatever order the encoder used.
        for (const std::uint8_t type : {sequenceParameterSet, pictureParameterSet}) {
            for (const ByteView unit : units) {
                if (nalType(unit) == type) {
                    appendUnit(out, unit);
                }
            }
        }
    }
    for (const ByteView unit : units) {
        const std::uint8_t type = nalType(unit);
        const bool placedFirst = keyframe && (type == sequenceParameterSet || type == pictureParameterSet);
        if (type != accessUnitDelimiter && !placedFirst) {
            appendUnit(out, unit);
        }
    }
    return out;
}

} // namespace zr::annexb
