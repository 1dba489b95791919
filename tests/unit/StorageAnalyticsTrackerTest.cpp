/*
 * Drives the usage counters through their public calls and compares the summary in memory with the
 * one in analytics_local.json. The fixture owns the folder, the settings and a clock that moves
 * only when told, so a test can open a second tracker on the same state and see what was really
 * saved. Other tests plant a file before opening the tracker, to show how damaged or extreme
 * content is loaded. The last one runs without persistence and looks for an untouched disk.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Storage/AnalyticsTracker.h"
#include "Support/AtomicFile.h"
#include "support/TempDir.h"

namespace zr {
namespace {

// Member order matters: folder is built from dir, so dir has to be declared first.
struct AnalyticsFixture {
    test::TempDir dir;
    std::filesystem::path folder = dir / "ZRRemote";
    std::shared_ptr<SettingsStore> settings
        = std::make_shared<SettingsStore>(std::make_shared<UserDefaults>(std::nullopt), "host");
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();

    // May be called again on the same fixture; the new tracker then starts from what the earlier
    // one left in the folder.
    std::unique_ptr<AnalyticsTracker> open(bool persist = true)
    {
        return std::make_unique<AnalyticsTracker>(settings, folder, persist, clock);
    }
    // The file must already exist, because the read result is dereferenced without a check.
    AnalyticsSummary fileSummary() const
    {
        return json::decode<AnalyticsSummary>(*readFile(folder / "analytics_local.json"));
    }
};

TEST(AnalyticsTracker, CountsAndSavesEachOperation)
{
    AnalyticsFixture f;
    auto tracker = f.open();
    const Date first = f.clock->now();
    tracker->trackLaunch();
    tracker->trackConnectionAttempt();
    tracker->trackConnectionAttempt();
    tracker->trackConnectionSuccess();
    f.clock->advance(std::chrono::seconds(30));
    tracker->trackConnectionSuccess();
    tracker->trackConnectionFailure();
    tracker->trackReconnect();
    tracker->trackFirstControlInput();
    tracker->trackPermissionsCompleted();
    // The second input and the second completion now fall at 60 seconds, while the summary must
    // still show 30: these dates record the first time only, as does the first success at 0.
    f.clock->advance(std::chrono::seconds(30));
    tracker->trackFirstControlInput();
    tracker->trackPermissionsCompleted();

    const AnalyticsSummary& s = tracker->summary();
    EXPECT_EQ(s.appLaunches, 1);
    EXPECT_EQ(s.connectionAttempts, 2);
    EXPECT_EQ(s.connectionSuccesses, 2);
    EXPECT_EQ(s.connectionFailures, 1);
    EXPECT_EQ(s.reconnectCount, 1);
    EXPECT_EQ(s.firstConnectionSuccessAt, first);
    EXPECT_EQ(s.firstRemoteControlAt, first + 30.0);
    EXPECT_EQ(s.permissionsCompletedAt, first + 30.0);
    EXPECT_EQ(f.fileSummary(), s);
    // A fresh tracker on the same folder reads the same record back, dates included.
    EXPECT_EQ(f.open()->summary(), s);
}

TEST(AnalyticsTracker, SessionDurationsAddOnlyPositiveFiniteLengths)
{
    AnalyticsFixture f;
    auto tracker = f.open();
    // None of these may reach the total. One NaN or infinity added to a running sum would spoil it
    // for good.
    for (const double seconds : {0.0, -5.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        tracker->trackSessionDuration(seconds);
    }
    EXPECT_EQ(tracker->summary().totalSessionSeconds, 0);
    // A refused duration does not cause a save either, so no file has appeared yet.
    EXPECT_FALSE(std::filesystem::exists(f.folder / "analytics_local.json"));
    tracker->trackSessionDuration(12.5);
    tracker->trackSessionDuration(0.25);
    // Both lengths and their sum are exact in binary, so plain equality works for 12.5 + 0.25.
    EXPECT_EQ(tracker->summary().totalSessionSeconds, 12.75);
    EXPECT_EQ(f.fileSummary().totalSessionSeconds, 12.75);
}

TEST(AnalyticsTracker, SwitchedOffNothingChangesOrIsWritten)
{
    AnalyticsFixture f;
    auto tracker = f.open();
    // The switch is turned after the tracker was opened, so the tracker has to consult the setting
    // at each call and not just once at construction.
    f.settings->localAnalyticsEnabled.set(false);
    tracker->trackLaunch();
    tracker->trackConnectionAttempt();
    tracker->trackConnectionSuccess();
    tracker->trackConnectionFailure();
    tracker->trackReconnect();
    tracker->trackSessionDuration(10);
    tracker->trackFirstControlInput();
    tracker->trackPermissionsCompleted();
    EXPECT_EQ(tracker->summary(), AnalyticsSummary{});
    EXPECT_FALSE(std::filesystem::exists(f.folder / "analytics_local.json"));

    f.settings->localAnalyticsEnabled.set(true);
    // Switching back on takes effect on the same tracker, and the count starts at 1 because the
    // launch made while off was dropped, not queued.
    tracker->trackLaunch();
    EXPECT_EQ(tracker->summary().appLaunches, 1);
}

TEST(AnalyticsTracker, SuccessRate)
{
    struct Case {
        std::int64_t attempts, successes;
        double rate;
    };
    // No attempts gives 0 whatever the successes, which avoids a division by zero. The rate is not
    // capped: 3 successes over 2 attempts give 1.5.
    for (const Case c : {Case{0, 0, 0}, Case{0, 3, 0}, Case{4, 2, 0.5}, Case{2, 3, 1.5}}) {
        const AnalyticsSummary s{.connectionAttempts = c.attempts, .connectionSuccesses = c.successes};
        EXPECT_DOUBLE_EQ(s.connectionSuccessRate(), c.rate) << c.attempts << "/" << c.successes;
    }
}

TEST(AnalyticsTracker, FileDecodingRules)
{
    // Ends in its closing brace, so the cases below can cut off the last character and append one
    // more member. The dates are absent because they are optional.
    const std::string complete
        = R"({"appLaunches":3,"connectionAttempts":4,"connectionSuccesses":2,"connectionFailures":1,)"
          R"("reconnectCount":5,"totalSessionSeconds":7.5})";
    struct Case {
        const char* name;
        std::string text;
        std::int64_t launches; // 0: a new record
        bool keptAside;
    };
    // The counters are required: one missing key rejects the whole record. The nested case puts
    // maxDepth arrays inside the outer object, one level more than the limit. The NUL is appended
    // as a char, so the string keeps it and the text behind it.
    const Case cases[] = {
        {"no dates", complete, 3, false},
        {"with a date", complete.substr(0, complete.size() - 1) + R"(,"firstRemoteControlAt":12})", 3, false},
        {"missing reconnectCount",
            R"({"appLaunches":3,"connectionAttempts":4,"connectionSuccesses":2,)"
            R"("connectionFailures":1,"totalSessionSeconds":7.5})",
            0, true},
        {"not JSON", "{", 0, true},
        {"a NUL byte and more after it", complete + '\0' + R"({"precious":"data"})", 0, true},
        {"nested too deep",
            complete.substr(0, complete.size() - 1) + R"(,"x":)" + std::string(json::maxDepth, '[')
                + std::string(json::maxDepth, ']') + "}",
            0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnalyticsFixture f;
        createDirectories(f.folder);
        ASSERT_TRUE(writeFileAtomically(f.folder / "analytics_local.json", asBytes(c.text)));
        auto tracker = f.open();
        EXPECT_EQ(tracker->summary().appLaunches, c.launches);
        // Forces a save, so that the checks below can see both the bad file set aside and the new
        // one written in its place.
        tracker->trackReconnect();
        EXPECT_EQ(std::filesystem::exists(f.folder / "analytics_local.json.corrupt"), c.keptAside);
        EXPECT_EQ(f.fileSummary(), tracker->summary());
    }
}

TEST(AnalyticsTracker, ACounterAtItsLargestValueStaysThere)
{
    AnalyticsFixture f;
    createDirectories(f.folder);
    // One more launch would overflow a signed 64-bit integer, which is undefined behaviour, so the
    // counter has to saturate.
    const AnalyticsSummary full{.appLaunches = std::numeric_limits<std::int64_t>::max()};
    ASSERT_TRUE(writeFileAtomically(f.folder / "analytics_local.json", json::encode(full)));
    auto tracker = f.open();
    tracker->trackLaunch();
    EXPECT_EQ(tracker->summary().appLaunches, std::numeric_limits<std::int64_t>::max());
}

TEST(AnalyticsTracker, WithoutPersistNothingTouchesTheDisk)
{
    AnalyticsFixture f;
    auto tracker = f.open(false);
    tracker->trackLaunch();
    EXPECT_EQ(tracker->summary().appLaunches, 1);
    // Not even the folder is created.
    EXPECT_FALSE(std::filesystem::exists(f.folder));
}

} // namespace
} // namespace zr
