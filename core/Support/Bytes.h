#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zr {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view asText(ByteView bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline Bytes toBytes(std::string_view text)
{
    const ByteView view = asBytes(text);
    return {view.begin(), view.end()};
}

// Lower-case hexadecimal, two digits per byte.
std::string hexString(ByteView bytes);

// The fixed-width unsigned integers of the wire formats (bool is not one).
template <class T>
concept WireInteger = std::unsigned_integral<T> && !std::same_as<T, bool>;

// What a checked read or write reports. Each failure has its own code.
enum class ByteStatus {
    ok,
    incomplete, // fewer bytes left than the read needs
    noSpace, // less room left than the write needs
};

// Reads wire fields from a buffer that is not trusted to be long enough. Every read checks
// the remaining length first (never by adding to the position, so no size can overflow); a
// failed read leaves the reader where it was and clears its output.
class ByteReader {
public:
    explicit ByteReader(ByteView bytes) : bytes_(bytes) { }

    std::size_t remaining() const { return bytes_.size() - offset_; }
    std::size_t offset() const { return offset_; }
    bool atEnd() const { return remaining() == 0; }

    // One big-endian integer; a uint8_t is one byte.
    template <WireInteger T> [[nodiscard]] ByteStatus get(T& out)
    {
        out = 0;
        if (remaining() < sizeof(T)) {
            return ByteStatus::incomplete;
        }
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            value = static_cast<T>((std::uint64_t{value} << 8) | bytes_[offset_ + i]);
        }
        offset_ += sizeof(T);
        out = value;
        return ByteStatus::ok;
    }

    // A view of the next `count` bytes, which stay owned by the buffer read from.
    [[nodiscard]] ByteStatus getBytes(std::size_t count, ByteView& out);
    [[nodiscard]] ByteStatus skip(std::size_t count);

private:
    ByteView bytes_;
    std::size_t offset_ = 0;
};

// Writes wire fields into a fixed buffer. Every write checks the room left first; a failed
// write changes nothing.
class ByteWriter {
public:
    explicit ByteWriter(std::span<std::uint8_t> buffer) : buffer_(buffer) { }

    std::size_t remaining() const { return buffer_.size() - offset_; }
    std::size_t written() const { return offset_; }

    // One big-endian integer; a uint8_t is one byte.
    template <WireInteger T> [[nodiscard]] ByteStatus put(T value)
    {
        if (remaining() < sizeof(T)) {
            return ByteStatus::noSpace;
        }
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            buffer_[offset_ + i] = static_cast<std::uint8_t>(std::uint64_t{value} >> (8 * (sizeof(T) - 1 - i)));
        }
        offset_ += sizeof(T);
        return ByteStatus::ok;
    }

    [[nodiscard]] ByteStatus putBytes(ByteView bytes);

private:
    std::span<std::uint8_t> buffer_;
    std::size_t offset_ = 0;
};

// Appends one big-endian integer.
template <WireInteger T> void appendBigEndian(Bytes& out, T value)
{
    const std::size_t start = out.size();
    out.resize(start + sizeof(T));
    [[maybe_unused]] const ByteStatus status = ByteWriter(std::span(out).subspan(start)).put(value);
}

[[noreturn]] void throwShortBuffer(std::size_t needed, std::size_t available);

// The big-endian integer at the start of `bytes`, for buffers whose length the caller has
// already checked; throws std::out_of_range when shorter.
template <WireInteger T> T readBigEndian(ByteView bytes)
{
    T value = 0;
    if (ByteReader(bytes).get(value) != ByteStatus::ok) {
        throwShortBuffer(sizeof(T), bytes.size());
    }
    return value;
}

} // namespace zr
