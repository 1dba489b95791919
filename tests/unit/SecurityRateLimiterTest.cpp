#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "Security/RateLimiter.h"

namespace zr {
namespace {

// The application's limiter: 5 failures within 300 s lock out for 300 s. Times are seconds
// from an arbitrary start.
class RateLimiterTest : public ::testing::Test {
protected:
    AuthRateLimiter limiter{5, 300.0, 300.0};
    const std::string peer = "ZN-123-456-789";

    static Date at(double seconds) { return Date::fromSecondsSince2001(700'000'000.0 + seconds); }
};

// One step of a timeline and what the limiter must answer.
struct Failure {
    double t;
    bool lockedOut;
};
struct Allowed {
    double t;
    bool allowed;
};
struct Remaining {
    double t;
    double seconds;
};
struct Success { };
using Step = std::variant<Failure, Allowed, Remaining, Success>;

TEST_F(RateLimiterTest, TimelinesFollowTheWindowAndTheLockout)
{
    const struct {
        const char* name;
        std::vector<Step> steps;
    } timelines[] = {
        {"five failures lock out until the fifth plus 300 s",
            {Failure{0, false}, Failure{10, false}, Failure{20, false}, Failure{30, false}, Failure{40, true},
                Allowed{339.9, false}, Remaining{100, 240}, Allowed{340, true},
                // The expired lock-out left no failures behind: four more do not lock out.
                Failure{341, false}, Failure{342, false}, Failure{343, false}, Failure{344, false}}},
        {"a failure exactly a window old no longer counts",
            {Failure{0, false}, Failure{0, false}, Failure{0, false}, Failure{0, false}, Failure{300, false},
                Allowed{300, true}, Remaining{300, 0}}},
        {"a failure while locked out moves the end",
            {Failure{0, false}, Failure{10, false}, Failure{20, false}, Failure{30, false}, Failure{40, true},
                Failure{100, true}, Allowed{399.9, false}, Remaining{100, 300}, Allowed{400, true}}},
        {"success ends a lock-out at once",
            {Failure{0, false}, Failure{1, false}, Failure{2, false}, Failure{3, false}, Failure{4, true},
                Allowed{5, false}, Success{}, Allowed{5, true}, Remaining{5, 0}}},
        {"success forgets earlier failures",
            {Failure{0, false}, Failure{1, false}, Failure{2, false}, Failure{3, false}, Success{}, Failure{4, false},
                Failure{5, false}, Failure{6, false}, Failure{7, false}, Allowed{8, true}}},
        {"remaining time after the end is 0",
            {Failure{0, false}, Failure{10, false}, Failure{20, false}, Failure{30, false}, Failure{40, true},
                Remaining{340, 0}, Remaining{500, 0}}},
        {"a peer that never failed", {Allowed{0, true}, Remaining{0, 0}}},
        {"failures spread wider than the window never lock out",
            {Failure{0, false}, Failure{100, false}, Failure{200, false}, Failure{299, false}, Failure{301, false},
                Failure{400, false}, Failure{500, false}, Failure{600, false}, Failure{601, false}}},
        {"a clock that steps back keeps the later failures",
            {Failure{250, false}, Failure{0, false}, Failure{0, false}, Failure{0, false}, Failure{0, true},
                Failure{0, true}, Failure{301, false}, Failure{302, false}, Failure{303, false}, Failure{304, true}}},
        {"five failures inside one window lock out wherever the window starts",
            {Failure{0, false}, Failure{299, false}, Failure{301, false}, Failure{400, false}, Failure{500, false},
                Failure{598, true}}},
    };
    for (const auto& timeline : timelines) {
        SCOPED_TRACE(timeline.name);
        AuthRateLimiter fresh(5, 300.0, 300.0);
        for (std::size_t i = 0; i < timeline.steps.size(); ++i) {
            SCOPED_TRACE(i);
            std::visit(
                [&](const auto& step) {
                    using T = std::decay_t<decltype(step)>;
                    if constexpr (std::is_same_v<T, Failure>) {
                        EXPECT_EQ(fresh.recordFailure(peer, at(step.t)), step.lockedOut);
                    } else if constexpr (std::is_same_v<T, Allowed>) {
                        EXPECT_EQ(fresh.isAllowed(peer, at(step.t)), step.allowed);
                    } else if constexpr (std::is_same_v<T, Remaining>) {
                        EXPECT_NEAR(fresh.remainingLockoutSeconds(peer, at(step.t)), step.seconds, 1e-6);
                    } else {
                        fresh.recordSuccess(peer);
                    }
                },
                timeline.steps[i]);
        }
    }
}

TEST_F(RateLimiterTest, IdentifiersAreCountedSeparately)
{
    for (int i = 0; i < 5; ++i) {
        limiter.recordFailure(peer, at(i));
    }
    EXPECT_FALSE(limiter.isAllowed(peer, at(10)));
    EXPECT_TRUE(limiter.isAllowed("ZN-987-654-321", at(10)));
    EXPECT_TRUE(limiter.isAllowed("", at(10)));
    EXPECT_FALSE(limiter.recordFailure("", at(10)));
}

// Identifiers chosen by whoever connects must not pile up: once their failures have left the
// window and no lock-out runs, their records go.
TEST_F(RateLimiterTest, RecordsThatCanNoLongerMatterAreDropped)
{
    for (int i = 0; i < 1000; ++i) {
        limiter.recordFailure("attacker-" + std::to_string(i), at(i * 0.1));
    }
    ASSERT_EQ(limiter.trackedIdentifierCount(), 1000U);

    // Later, new identifiers keep coming: as they accumulate the stale records are swept
    // out, and only those still inside the window remain.
    for (int i = 0; i < 100; ++i) {
        limiter.recordFailure("later-" + std::to_string(i), at(400 + i * 0.1));
    }
    EXPECT_EQ(limiter.trackedIdentifierCount(), 100U);

    // What is kept still counts.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(limiter.recordFailure("later-7", at(420 + i)));
    }
    EXPECT_TRUE(limiter.recordFailure("later-7", at(423)));
    EXPECT_FALSE(limiter.isAllowed("later-7", at(424)));

    // An expired lock-out is dropped by the check that finds it over.
    EXPECT_TRUE(limiter.isAllowed("later-7", at(723)));
    EXPECT_EQ(limiter.trackedIdentifierCount(), 99U);
}

// Records are swept as time passes, not only as they pile up: a burst of identifiers that
// each failed once is gone at the first failure a window later, however few records came since.
TEST_F(RateLimiterTest, RecordsOutsideTheWindowGoWhenTimePasses)
{
    for (int i = 0; i < 1000; ++i) {
        limiter.recordFailure("burst-" + std::to_string(i), at(i * 0.01));
    }
    limiter.recordFailure(peer, at(200));

    // Inside the window nothing may go.
    limiter.recordFailure("ZN-000-000-001", at(299));
    EXPECT_EQ(limiter.trackedIdentifierCount(), 1002U);

    // A window later only what failed within it is left.
    limiter.recordFailure("ZN-000-000-002", at(400));
    EXPECT_EQ(limiter.trackedIdentifierCount(), 3U);

    // An hour later, nothing but the newest.
    limiter.recordFailure("ZN-000-000-003", at(3600));
    EXPECT_EQ(limiter.trackedIdentifierCount(), 1U);
}

// An identifier is whatever a peer announces. One longer than any device ID is kept only up
// to a fixed length, so it costs no more than a short one, and it still cannot dodge the
// limit: the same long identifier always counts against the same record.
TEST_F(RateLimiterTest, LongIdentifiersAreKeptOnlyUpToAFixedLength)
{
    std::string huge(1024 * 1024, 'x');
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(limiter.recordFailure(huge, at(i)));
    }
    EXPECT_TRUE(limiter.recordFailure(huge, at(4)));
    EXPECT_FALSE(limiter.isAllowed(huge, at(5)));

    // Identifiers that differ only beyond the kept length are one identifier to the limiter.
    for (int i = 0; i < 20; ++i) {
        huge.back() = static_cast<char>('a' + i);
        EXPECT_TRUE(limiter.recordFailure(huge, at(6)));
    }
    std::string longer(AuthRateLimiter::maxIdentifierBytes, 'x');
    longer.push_back('y');
    EXPECT_FALSE(limiter.isAllowed(longer, at(7)));
    EXPECT_EQ(limiter.trackedIdentifierCount(), 1U);

    // Up to that length every byte counts.
    std::string longest(AuthRateLimiter::maxIdentifierBytes, 'x');
    longest.back() = 'y';
    EXPECT_TRUE(limiter.isAllowed(longest, at(7)));
    EXPECT_FALSE(limiter.recordFailure(longest, at(7)));
    EXPECT_EQ(limiter.trackedIdentifierCount(), 2U);
}

TEST(RateLimiter, ARunningLockoutOutlivesItsFailuresWindow)
{
    // A lock-out longer than the window: the failures leave the window first.
    AuthRateLimiter limiter(5, 60.0, 300.0);
    const auto at = [](double seconds) { return Date::fromSecondsSince2001(seconds); };
    for (int i = 0; i < 5; ++i) {
        limiter.recordFailure("locked", at(i));
    }
    for (int i = 0; i < 200; ++i) {
        limiter.recordFailure("passing-" + std::to_string(i), at(100 + i * 0.01));
    }
    EXPECT_FALSE(limiter.isAllowed("locked", at(200)));
    EXPECT_NEAR(limiter.remainingLockoutSeconds("locked", at(200)), 104, 1e-6);
    EXPECT_TRUE(limiter.isAllowed("locked", at(304)));
}

} // namespace
} // namespace zr
