#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "Storage/SettingsStore.h"
#include "Support/Clock.h"
#include "Support/Date.h"
#include "Support/Json.h"
#include "Support/Published.h"
#include "Support/StoreFile.h"

namespace zr {

// This machine's usage counters. They are shown only here and never leave the machine.
struct AnalyticsSummary {
    std::int64_t appLaunches = 0;
    std::optional<Date> permissionsCompletedAt;
    std::optional<Date> firstConnectionSuccessAt;
    std::optional<Date> firstRemoteControlAt;
    std::int64_t connectionAttempts = 0;
    std::int64_t connectionSuccesses = 0;
    std::int64_t connectionFailures = 0;
    std::int64_t reconnectCount = 0;
    double totalSessionSeconds = 0;

    // Successes per attempt, 0 without attempts; not capped at 1.
    double connectionSuccessRate() const;

    bool operator==(const AnalyticsSummary&) const = default;

    static AnalyticsSummary fromJson(const json::Json& value);
    json::Json toJson() const;
};

// Counts into "analytics_local.json"; nothing at all while the local usage counters are
// switched off in the settings. Used on the main queue only.
class AnalyticsTracker {
public:
    // With `persist` the counters are read from and written to "analytics_local.json" in
    // `folder` (created when missing); without it nothing is read or written.
    AnalyticsTracker(std::shared_ptr<SettingsStore> settings, const std::filesystem::path& folder, bool persist,
        std::shared_ptr<Clock> clock = SystemClock::shared());
    AnalyticsTracker(const AnalyticsTracker&) = delete;
    AnalyticsTracker& operator=(const AnalyticsTracker&) = delete;

    const AnalyticsSummary& summary() const { return summary_.value(); }
    [[nodiscard]] Subscription subscribeSummary(Published<AnalyticsSummary>::Observer observer)
    {
        return summary_.subscribe(std::move(observer));
    }

    void trackLaunch();
    void trackConnectionAttempt();
    void trackConnectionSuccess();
    void trackConnectionFailure();
    void trackReconnect();
    // Adds a positive, finite length; anything else changes nothing.
    void trackSessionDuration(double seconds);
    void trackFirstControlInput();
    void trackPermissionsCompleted();

private:
    bool enabled() const { return settings_->localAnalyticsEnabled.get(); }
    void increment(std::int64_t AnalyticsSummary::*counter);
    void stampOnce(std::optional<Date> AnalyticsSummary::*stamp);
    void commit(AnalyticsSummary summary);

    std::shared_ptr<SettingsStore> settings_;
    std::shared_ptr<Clock> clock_;
    std::optional<StoreFile> file_;
    Published<AnalyticsSummary> summary_;
};

} // namespace zr
