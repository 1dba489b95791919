/*
 * Captures log output under a chosen threshold to check what is written and in what form, and
 * checks that level names parse with a fallback.
 */
#include <gtest/gtest.h>

#include "Support/Log.h"
#include "support/LogCapture.h"

namespace zr {
namespace {

TEST(Log, WritesOneLinePerEntryAtOrAboveTheThreshold)
{
    const Log log("probe");
    {
        // The threshold holds for this capture's scope, so the info entry is dropped and the two
        // calls after it leave exactly two lines.
        test::LogCapture capture(LogLevel::warning);
        log.info("hidden ", 1);
        log.warning("could not open ", "device", ": ", 42);
        log.error("two\nlines");
        ASSERT_EQ(capture.lines().size(), 2u);
        EXPECT_EQ(capture.lines()[0], "zorvane[probe] warning: could not open device: 42\n");
        // A newline in a text cannot start a forged entry.
        EXPECT_EQ(capture.lines()[1], "zorvane[probe] error: two lines\n");
        EXPECT_FALSE(log.enabled(LogLevel::info));
    }
    test::LogCapture off(LogLevel::off);
    log.error("nothing");
    EXPECT_TRUE(off.lines().empty());
}

TEST(Log, ParsesLevelNames)
{
    EXPECT_EQ(Log::parseLevel("debug", LogLevel::warning), LogLevel::debug);
    EXPECT_EQ(Log::parseLevel("error", LogLevel::warning), LogLevel::error);
    EXPECT_EQ(Log::parseLevel("off", LogLevel::warning), LogLevel::off);
    // An unknown name yields the second argument; the fallback here differs from the one used for
    // the empty name, which rules out a fixed default.
    EXPECT_EQ(Log::parseLevel("loud", LogLevel::info), LogLevel::info);
    EXPECT_EQ(Log::parseLevel("", LogLevel::warning), LogLevel::warning);
}

} // namespace
} // namespace zr
