#include <gtest/gtest.h>

#include <chrono>

#include "Support/Clock.h"
#include "Support/Date.h"

namespace zr {
namespace {

using namespace std::chrono_literals;

TEST(Date, CountsFromTheStartOf2001)
{
    EXPECT_EQ(Date::fromSecondsSince1970(0).secondsSince2001(), -978'307'200.0);
    EXPECT_EQ(Date::fromSecondsSince2001(0).secondsSince1970(), 978'307'200.0);
    EXPECT_EQ(Date::fromSystemTime(std::chrono::system_clock::time_point{}), Date::fromSecondsSince1970(0));

    const Date date = Date::fromSecondsSince1970(1'700'000'000.25);
    // Through the system clock's integer ticks the value is kept to well within a microsecond.
    EXPECT_NEAR(Date::fromSystemTime(date.systemTime()).secondsSince2001(), date.secondsSince2001(), 1e-6);
    EXPECT_EQ((date + 1.5) - date, 1.5);

    // Dates beyond what the system clock holds (a file may say anything) saturate instead of wrapping.
    const auto farFuture = Date::fromSecondsSince2001(1e300).systemTime();
    const auto farPast = Date::fromSecondsSince2001(-1e300).systemTime();
    EXPECT_GT(farFuture, date.systemTime());
    EXPECT_LT(farPast, Date::fromSecondsSince1970(0).systemTime());
    EXPECT_LT(date - 1.0, date);
}

TEST(FakeClock, MovesOnlyWhenTold)
{
    const Date start = Date::fromSecondsSince2001(1000);
    FakeClock clock(start);
    const MonotonicTime monotonicStart = clock.monotonicNow();
    EXPECT_EQ(clock.now(), start);

    clock.advance(1500ms);
    EXPECT_EQ(clock.now(), start + 1.5);
    EXPECT_EQ(clock.monotonicNow() - monotonicStart, 1500ms);

    // Setting the wall clock back leaves monotonic time alone.
    clock.setWallClock(start - 60);
    EXPECT_EQ(clock.now(), start - 60);
    EXPECT_EQ(clock.monotonicNow() - monotonicStart, 1500ms);
}

} // namespace
} // namespace zr
