/*
 * Checks the bounds handling of ByteReader and ByteWriter and the big-endian helpers. Both table
 * tests work on ten bytes: each row moves to a start position, does one operation, then compares
 * status, data and position. Rows come in pairs around the limit, one that fits exactly and one
 * that is a byte too long, and a refused operation must leave the position where it was.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>

#include "Support/Bytes.h"

namespace zr {
namespace {

// Added to a position of 4, this wraps round to 3, which a check of the form position + count <=
// size would accept. The count has to be compared with what remains.
constexpr std::size_t huge = std::numeric_limits<std::size_t>::max();

enum class Op { u8, u16, u32, u64, bytes, skip };

// Runs the chosen operation and folds its output into one number, so that a single table can cover
// every width as well as byte views and skips.
std::uint64_t read(ByteReader& reader, Op op, std::size_t count, ByteStatus& status)
{
    // The argument only selects T, since its value is overwritten before the read. The failing
    // rows expect 0, which fails if the 0x5A survives.
    const auto get = [&]<class T>(T value) -> std::uint64_t {
        value = T{0x5A}; // outputs are cleared even when the read fails
        status = reader.get(value);
        return value;
    };
    switch (op) {
    case Op::u8:
        return get(std::uint8_t{});
    case Op::u16:
        return get(std::uint16_t{});
    case Op::u32:
        return get(std::uint32_t{});
    case Op::u64:
        return get(std::uint64_t{});
    case Op::bytes: {
        ByteView view = asBytes("stale");
        status = reader.getBytes(count, view);
        // Six bytes starting with 0x05 give 0x05 + (6 << 32), so a wrong start and a wrong length
        // both show. The empty case is split off because front() needs at least one element.
        return view.empty() ? 0 : view.front() + (std::uint64_t{view.size()} << 32);
    }
    case Op::skip:
        status = reader.skip(count);
        return 0;
    }
    return 0;
}

TEST(ByteReader, ChecksTheLengthBeforeEveryReadAndLeavesNothingHalfDone)
{
    const Bytes buffer{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
    struct Case {
        const char* name;
        std::size_t start; // bytes skipped first
        Op op;
        std::size_t count; // for bytes and skip
        ByteStatus status;
        std::uint64_t value; // bytes: first byte plus the size in the upper half
        std::size_t offsetAfter;
    };
    const Case cases[] = {
        {"one byte", 0, Op::u8, 0, ByteStatus::ok, 0x01, 1},
        {"16 bits, big-endian", 0, Op::u16, 0, ByteStatus::ok, 0x0102, 2},
        {"32 bits, big-endian", 1, Op::u32, 0, ByteStatus::ok, 0x02030405, 5},
        {"64 bits ending exactly at the end", 2, Op::u64, 0, ByteStatus::ok, 0x030405060708090A, 10},
        {"64 bits one byte short", 3, Op::u64, 0, ByteStatus::incomplete, 0, 3},
        {"16 bits with one byte left", 9, Op::u16, 0, ByteStatus::incomplete, 0, 9},
        {"one byte at the end", 10, Op::u8, 0, ByteStatus::incomplete, 0, 10},
        {"bytes up to the end", 4, Op::bytes, 6, ByteStatus::ok, 0x05 + (6ULL << 32), 10},
        {"no bytes at the end", 10, Op::bytes, 0, ByteStatus::ok, 0, 10},
        {"bytes one more than left", 4, Op::bytes, 7, ByteStatus::incomplete, 0, 4},
        {"a length that would wrap the position", 4, Op::bytes, huge, ByteStatus::incomplete, 0, 4},
        {"a skip that would wrap the position", 1, Op::skip, huge, ByteStatus::incomplete, 0, 1},
        {"a skip to exactly the end", 1, Op::skip, 9, ByteStatus::ok, 0, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteReader reader(buffer);
        // Every start is at most 10, the buffer size, so this skip has to succeed; otherwise the
        // row would test the wrong position.
        ASSERT_EQ(reader.skip(c.start), ByteStatus::ok);
        ByteStatus status = ByteStatus::ok;
        EXPECT_EQ(read(reader, c.op, c.count, status), c.value);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(reader.offset(), c.offsetAfter);
        EXPECT_EQ(reader.remaining(), buffer.size() - c.offsetAfter);
    }
}

TEST(ByteWriter, ChecksTheRoomBeforeEveryWriteAndChangesNothingOnFailure)
{
    struct Case {
        const char* name;
        std::size_t start; // zero bytes written first
        // A std::function lets rows call put() with different widths, or putBytes(), through one
        // column.
        std::function<ByteStatus(ByteWriter&)> write;
        ByteStatus status;
        Bytes expected;
    };
    constexpr std::uint8_t e = 0xEE; // never written
    const Case cases[] = {
        {"32 bits, big-endian", 0, [](ByteWriter& w) { return w.put(std::uint32_t{0x01020304}); }, ByteStatus::ok,
            {1, 2, 3, 4, e, e, e, e, e, e}},
        {"64 bits filling exactly", 2, [](ByteWriter& w) { return w.put(std::uint64_t{0x0102030405060708}); },
            ByteStatus::ok, {0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"64 bits one byte short", 3, [](ByteWriter& w) { return w.put(std::uint64_t{1}); }, ByteStatus::noSpace,
            {0, 0, 0, e, e, e, e, e, e, e}},
        {"one byte at the end", 10, [](ByteWriter& w) { return w.put(std::uint8_t{1}); }, ByteStatus::noSpace,
            {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"bytes filling exactly", 7,
            [](ByteWriter& w) {
                return w.putBytes(Bytes{7, 8, 9});
            },
            ByteStatus::ok, {0, 0, 0, 0, 0, 0, 0, 7, 8, 9}},
        {"bytes one more than the room", 7,
            [](ByteWriter& w) {
                return w.putBytes(Bytes{7, 8, 9, 10});
            },
            ByteStatus::noSpace, {0, 0, 0, 0, 0, 0, 0, e, e, e}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with the marker, the buffer reveals a refused write that stored some of its bytes
        // before giving up.
        Bytes buffer(10, e);
        ByteWriter writer(buffer);
        ASSERT_EQ(writer.putBytes(Bytes(c.start, 0)), ByteStatus::ok);
        EXPECT_EQ(c.write(writer), c.status);
        EXPECT_EQ(buffer, c.expected);
        // No row writes the marker value, so the bytes that differ from it are the written ones:
        // the 32-bit row leaves six markers, giving 10 - 6 = 4. After a refusal only the leading
        // zeros count.
        const std::size_t written
            = c.status == ByteStatus::ok ? 10 - std::count(buffer.begin(), buffer.end(), e) : c.start;
        EXPECT_EQ(writer.written(), written);
    }
}

TEST(BigEndianHelpers, AppendAndReadTheSameBytesAndRefuseAShortBuffer)
{
    Bytes bytes;
    appendBigEndian(bytes, std::uint16_t{0xABCD});
    appendBigEndian(bytes, std::uint32_t{0x01020304});
    EXPECT_EQ(bytes, (Bytes{0xAB, 0xCD, 0x01, 0x02, 0x03, 0x04}));
    // Skipping the two bytes of 0xABCD leaves exactly the four needed here. The next call wants
    // eight bytes where six exist, so it must throw.
    EXPECT_EQ(readBigEndian<std::uint32_t>(ByteView(bytes).subspan(2)), 0x01020304U);
    EXPECT_THROW(readBigEndian<std::uint64_t>(bytes), std::out_of_range);
}

} // namespace
} // namespace zr
