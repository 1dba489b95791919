/*
 * Turns bytes into hexadecimal text and moves runs of bytes through the checked reader and writer.
 * Both test the room left before they advance, so offset_ never passes the end of the buffer and
 * the subtraction in remaining() cannot wrap.
 */
#include "Support/Bytes.h"

#include <algorithm>
#include <stdexcept>

namespace zr {

std::string hexString(ByteView bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
    return out;
}

ByteStatus ByteReader::getBytes(std::size_t count, ByteView& out)
{
    // Cleared before the check, so a failed read leaves an empty view rather than the caller's
    // earlier one.
    out = {};
    if (remaining() < count) {
        return ByteStatus::incomplete;
    }
    out = bytes_.subspan(offset_, count);
    offset_ += count;
    return ByteStatus::ok;
}

ByteStatus ByteReader::skip(std::size_t count)
{
    if (remaining() < count) {
        return ByteStatus::incomplete;
    }
    offset_ += count;
    return ByteStatus::ok;
}

ByteStatus ByteWriter::putBytes(ByteView bytes)
{
    if (remaining() < bytes.size()) {
        return ByteStatus::noSpace;
    }
    // The room was checked above, because std::copy itself does not stop at the end of the buffer.
    std::copy(bytes.begin(), bytes.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ += bytes.size();
    return ByteStatus::ok;
}

void throwShortBuffer(std::size_t needed, std::size_t available)
{
    throw std::out_of_range("a " + std::to_string(needed) + "-byte field needs more than the "
        + std::to_string(available) + " bytes given");
}

} // namespace zr
