/*
 * Converts between bytes and Base64 text through tables computed at compile time. encode() sizes
 * the string and leaves the filling to encodeTo(), which turns three bytes into four characters
 * and pads what is left over. decode() sends every quantum but the last through quantum(),
 * gathering error bits for one test after the loop, then takes the last one character by character
 * because it may hold padding.
 */
#include "Support/Base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace zr::base64 {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// File chunks are a quarter of a megabyte, so both directions go by table rather than by
// character: encoding looks up two characters per 12 bits, decoding ORs four pre-shifted
// values per quantum, and a bit above the 24 data bits marks a character outside the alphabet.

using CharPair = std::array<char, 2>;

// The upper six bits of the index choose the first character and the lower six the second: 65 is 1
// and 1, giving "BB".
constexpr std::array<CharPair, 4096> makePairTable()
{
    std::array<CharPair, 4096> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = {alphabet[i >> 6], alphabet[i & 63]};
    }
    return table;
}

constexpr auto pairTable = makePairTable();

constexpr std::uint32_t invalidBit = 1U << 24;

// Each table places the six-bit value where its position in the quantum needs it: 'B' is 1, so
// with shift 18 it becomes 0x40000. '=' is outside the alphabet and gets invalidBit, which rejects
// padding in any quantum before the last.
constexpr std::array<std::uint32_t, 256> makeDecodeTable(unsigned shift)
{
    std::array<std::uint32_t, 256> table{};
    table.fill(invalidBit);
    for (std::uint32_t i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = i << shift;
    }
    return table;
}

constexpr auto decode0 = makeDecodeTable(18);
constexpr auto decode1 = makeDecodeTable(12);
constexpr auto decode2 = makeDecodeTable(6);
constexpr auto decode3 = makeDecodeTable(0);

// The casts matter where char is signed: a byte of 0x80 or more would otherwise be a negative
// index. The four values share no data bits, so OR joins them.
std::uint32_t quantum(const char* text)
{
    return decode0[static_cast<unsigned char>(text[0])] | decode1[static_cast<unsigned char>(text[1])]
        | decode2[static_cast<unsigned char>(text[2])] | decode3[static_cast<unsigned char>(text[3])];
}

} // namespace

void encodeTo(ByteView bytes, char* out)
{
    const std::uint8_t* in = bytes.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // For "Man" the bits are 0x4D616E; the halves 0x4D6 and 0x16E look up "TW" and "Fu".
        const std::uint32_t bits = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        std::memcpy(out, pairTable[bits >> 12].data(), 2);
        std::memcpy(out + 2, pairTable[bits & 0xFFFU].data(), 2);
        out += 4;
    }
    // One or two bytes can be left, and the missing ones count as zero bits. A lone 'M' (0x4D)
    // becomes "TQ==", and two bytes give three characters and one '='.
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t bits = std::uint32_t{in[i]} << 16;
        if (rest == 2) {
            bits |= std::uint32_t{in[i + 1]} << 8;
        }
        out[0] = alphabet[(bits >> 18) & 63];
        out[1] = alphabet[(bits >> 12) & 63];
        out[2] = rest == 2 ? alphabet[(bits >> 6) & 63] : '=';
        out[3] = '=';
    }
}

std::string encode(ByteView bytes)
{
    std::string out(encodedSize(bytes.size()), '\0');
    encodeTo(bytes, out.data());
    return out;
}

std::optional<Bytes> decode(std::string_view text)
{
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    if (text.empty()) {
        return Bytes();
    }
    std::size_t padding = 0;
    if (text.back() == '=') {
        // The text has at least four characters here, so looking at the last but one stays in
        // range.
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    // "TQ==" gives 1 * 3 - 2 = 1 byte. The writes below rely on this exact size.
    Bytes out(text.size() / 4 * 3 - padding);
    std::uint8_t* to = out.data();
    const char* from = text.data();
    const std::size_t fullQuanta = text.size() / 4 - 1; // the last one may carry padding
    std::uint32_t seen = 0;
    for (std::size_t q = 0; q < fullQuanta; ++q, from += 4, to += 3) {
        const std::uint32_t bits = quantum(from);
        // Bad characters do not stop the loop; the bytes they produce are dropped with `out` when
        // the test below fails.
        seen |= bits;
        to[0] = static_cast<std::uint8_t>(bits >> 16);
        to[1] = static_cast<std::uint8_t>(bits >> 8);
        to[2] = static_cast<std::uint8_t>(bits);
    }
    if ((seen & invalidBit) != 0) {
        return std::nullopt;
    }

    // The last quantum: padding stands for zero bits and is allowed only here.
    const std::size_t dataChars = 4 - padding;
    // Only the trailing '=' signs counted above become zeros. In "T===" two are padding and the
    // other is looked up as data, so the text is rejected.
    std::uint32_t bits = 0;
    for (std::size_t j = 0; j < 4; ++j) {
        std::uint32_t value = 0;
        if (j < dataChars) {
            value = decode3[static_cast<unsigned char>(from[j])];
            if (value == invalidBit) {
                return std::nullopt;
            }
        }
        bits = (bits << 6) | value;
    }
    *to++ = static_cast<std::uint8_t>(bits >> 16);
    // Two data characters yield one byte, three yield two and four yield three, matching the size
    // reserved for `out`.
    if (dataChars > 2) {
        *to++ = static_cast<std::uint8_t>(bits >> 8);
    }
    if (dataChars > 3) {
        *to = static_cast<std::uint8_t>(bits);
    }
    return out;
}

} // namespace zr::base64
