/*
 * Checks how Uuid reads and writes its text form, and what its random generator yields. A fixed
 * byte array is compared with the parsed value, malformed texts must give nullopt, and random
 * identifiers go through a text round trip and into a hash set.
 */
#include <gtest/gtest.h>

#include <optional>
#include <unordered_set>

#include "Support/Uuid.h"

namespace zr {
namespace {

constexpr Uuid::Storage sampleBytes{
    0x6B, 0xA7, 0xB8, 0x10, 0x9D, 0xAD, 0x11, 0xD1, 0x80, 0xB4, 0x00, 0xC0, 0x4F, 0xD4, 0x30, 0xC8};

TEST(Uuid, ParsesEitherCaseAndWritesUpperCase)
{
    for (const char* text : {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
             "6bA7b810-9DaD-11d1-80B4-00c04Fd430C8"}) {
        SCOPED_TRACE(text);
        const auto uuid = Uuid::parse(text);
        // ASSERT ends the test here, because the lines below dereference the optional.
        ASSERT_TRUE(uuid);
        EXPECT_EQ(uuid->bytes(), sampleBytes);
        EXPECT_EQ(uuid->string(), "6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
    }
    EXPECT_EQ(Uuid().string(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, RefusesAnythingButTheHyphenatedForm)
{
    for (const char* text : {
             "",
             "6BA7B810-9DAD-11D1-80B4-00C04FD430C", // one digit short
             "6BA7B810-9DAD-11D1-80B4-00C04FD430C80", // one digit long
             "6BA7B8109DAD11D180B400C04FD430C8", // no hyphens
             "6BA7B810-9DAD11D1-80B4-00C04FD430C8-", // hyphen moved
             "6BA7B81-09DAD-11D1-80B4-00C04FD430C8", // hyphen moved
             "6BA7B810-9DAD-11D1-80B4-00C04FD430CG", // not hexadecimal
             "6BA7B810_9DAD_11D1_80B4_00C04FD430C8", // wrong separator
             "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}", // braces
             " 6BA7B810-9DAD-11D1-80B4-00C04FD430C8", // white space
             "+BA7B810-9DAD-11D1-80B4-00C04FD430C8", // sign
         }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Uuid::parse(text), std::nullopt);
    }
}

TEST(Uuid, RandomIdentifiersAreVersionFourAndDistinct)
{
    std::unordered_set<Uuid> seen;
    for (int i = 0; i < 64; ++i) {
        const Uuid uuid = Uuid::random();
        // The high half of byte 6 carries the version, and the top two bits of byte 8 the variant,
        // which must be binary 10: for 0xB4, 0xB4 & 0xC0 gives 0x80.
        EXPECT_EQ(uuid.bytes()[6] >> 4, 4);
        EXPECT_EQ(uuid.bytes()[8] & 0xC0, 0x80);
        EXPECT_EQ(Uuid::parse(uuid.string()), uuid);
        // insert() reports false in second for a value already in the set, so a repeated
        // identifier fails here.
        EXPECT_TRUE(seen.insert(uuid).second);
    }
    // Equal values hash alike, so a parsed identifier finds the stored one.
    const Uuid any = *seen.begin();
    EXPECT_TRUE(seen.contains(*Uuid::parse(any.string())));
}

} // namespace
} // namespace zr
