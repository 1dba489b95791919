/*
 * Checks the table that pairs virtual key codes with keysyms, and the two lookups over it. The
 * first test walks the whole table for consistency, the second pins chosen pairs and keysyms that
 * lead to a code without being its main keysym, and the third pins inputs that must give no
 * result.
 */
#include <gtest/gtest.h>

#include <set>

#include "Input/VirtualKeyTable.h"

namespace zr {
namespace {

TEST(VirtualKeyTable, EveryEntryMapsBothWaysAndNoneRepeats)
{
    // insert() reports false for a value already present. A repeated code or keysym would leave
    // one of its two rows unreachable by lookup.
    std::set<std::uint16_t> codes;
    std::set<std::uint32_t> keysyms;
    for (const VirtualKeyEntry& entry : virtualKeyTable()) {
        SCOPED_TRACE(entry.virtualKey);
        EXPECT_TRUE(codes.insert(entry.virtualKey).second) << "code listed twice";
        EXPECT_TRUE(keysyms.insert(entry.keysym).second) << "keysym listed twice";
        EXPECT_EQ(keysymForVirtualKey(entry.virtualKey), entry.keysym);
        EXPECT_EQ(virtualKeyForKeysym(entry.keysym), entry.virtualKey);
    }
}

TEST(VirtualKeyTable, KnownKeysAndAliases)
{
    struct Case {
        std::uint16_t code;
        std::uint32_t keysym;
    };
    const Case cases[] = {
        {0x00, 'a'},
        {0x24, 0xff0d},
        {0x31, ' '},
        {0x33, 0xff08},
        {0x35, 0xff1b},
        {0x38, 0xffe1},
        {0x37, 0xffeb},
        {0x3A, 0xffe9},
        {0x7A, 0xffbe},
        {0x6F, 0xffc9},
        {0x7B, 0xff51},
        {0x7E, 0xff52},
        {0x75, 0xffff},
        {0x52, 0xffb0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keysymForVirtualKey(c.code), c.keysym) << c.code;
    }
    // Aliases work one way: 'A' leads to 0x00, but 0x00 leads back to 'a'. As 0x00 is a real code,
    // a missing entry has to be nullopt and not zero.
    EXPECT_EQ(virtualKeyForKeysym('A'), 0x00);
    EXPECT_EQ(virtualKeyForKeysym('Z'), 0x06);
    EXPECT_EQ(virtualKeyForKeysym(0xfe20), 0x30); // Shift+Tab
}

TEST(VirtualKeyTable, UnknownCodesAndKeysymsHaveNoEntry)
{
    for (const std::uint16_t code : {0x34, 0x3F, 0x80, 0xFFFF}) {
        EXPECT_EQ(keysymForVirtualKey(static_cast<std::uint16_t>(code)), std::nullopt) << code;
    }
    for (const std::uint32_t keysym : {0U, 0x01000416U, 0xfe03U}) {
        EXPECT_EQ(virtualKeyForKeysym(keysym), std::nullopt) << keysym;
    }
}

} // namespace
} // namespace zr
