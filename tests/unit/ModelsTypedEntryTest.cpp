/*
 * Pins down how values entered by hand become settings. Each test walks a table of inputs through
 * one free function and compares the results. The functions differ in what bad input gives:
 * portFromText() returns nothing, directPortFromText() the default port, and steppedFileSizeMB()
 * pulls its result back into bounds.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Models/TypedEntry.h"

namespace zr {
namespace {

TEST(TypedEntry, ASettingsPortIsASignedRunOfDigitsWithinRange)
{
    // A minus sign passes only when the number is zero. The long row of nines exceeds 64 bits and
    // must count as out of range, not wrap into it; the last row holds Arabic-Indic digits, which
    // are not accepted.
    const struct {
        const char* text = nullptr;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"443", 443},
        {"+443", 443},
        {"-0", 0},
        {"-000", 0},
        {"0", 0},
        {"65535", 65535},
        {"0000049810", 49810},
        {"-5", std::nullopt},
        {"65536", std::nullopt},
        {"70000", std::nullopt},
        {" 443", std::nullopt},
        {"443 ", std::nullopt},
        {"44x", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"\u0664\u0664\u0663", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(portFromText(c.text), c.port) << c.text;
    }
}

TEST(TypedEntry, ADevicePortIsDigitsWithinRangeElseTheDefault)
{
    // Stricter than a settings port: even a plus sign gives the default. A typed 0 is a valid
    // number and is kept, not taken as missing.
    const struct {
        const char* text = nullptr;
        std::uint16_t port = 0;
    } cases[] = {
        {"5900", 5900},
        {"0", 0},
        {"00080", 80},
        {"65535", 65535},
        {"65536", defaultDirectPort},
        {"99999999999999999999", defaultDirectPort},
        {"", defaultDirectPort},
        {"+5900", defaultDirectPort},
        {"-1", defaultDirectPort},
        {" 5900", defaultDirectPort},
        {"59x", defaultDirectPort},
        {"\u0664\u0664\u0663", defaultDirectPort},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(directPortFromText(c.text), c.port) << c.text;
    }
}

TEST(TypedEntry, TypedIDsAreNormalisedTheSameWayEverywhere)
{
    // Blanks around the ID go first. An ID starting with ZN- or ZR- becomes upper case, other text
    // lower case; the hyphen belongs to the prefix, so znx-1 stays lower case.
    const struct {
        const char* typed = nullptr;
        const char* normalised = nullptr;
    } cases[] = {
        {"  zn-123-456-789 \n", "ZN-123-456-789"}, {"zr-abc", "ZR-ABC"}, {"MacMini-Office", "macmini-office"},
        {"\t", ""}, {"znx-1", "znx-1"}, // not the prefix: an alias
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalizedDeviceID(c.typed), c.normalised) << c.typed;
    }
}

TEST(TypedEntry, TheFileSizeStepperMovesBy25WithinItsBounds)
{
    // The step is added before the bounds of 10 and 2048 apply: 30 - 25 = 5 becomes 10 and 2040 +
    // 25 = 2065 becomes 2048. Clamping the start first would turn 0 into 35 and 5000 into 2023,
    // not 25 and 2048.
    const struct {
        int current = 0;
        int direction = 0;
        int stepped = 0;
    } cases[] = {
        {100, 1, 125},
        {100, -1, 75},
        {10, -1, 10},
        {30, -1, 10},
        {2048, 1, 2048},
        {2040, 1, 2048},
        {0, 1, 25},
        {5000, -1, 2048},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(steppedFileSizeMB(c.current, c.direction), c.stepped) << c.current << " " << c.direction;
    }
}

} // namespace
} // namespace zr
