/*
 * Counts usage events in one summary and saves it as JSON in a local file. An event method copies
 * the current summary, changes the copy and hands it to commit, which makes it the current one and
 * writes it out whole if there is a file. While enabled() is false events are passed over and
 * earlier counts stay. The constructor loads the saved summary first, so that later commits build
 * on it.
 */
#include "Storage/AnalyticsTracker.h"

#include <cmath>
#include <limits>

#include "Support/AtomicFile.h"

namespace zr {

using json::Json;
using json::ObjectReader;
using json::ObjectWriter;

double AnalyticsSummary::connectionSuccessRate() const
{
    // Three successes in four attempts give 0.75; the casts keep integer division from giving 0.
    // The two counters are raised by separate calls, so nothing here holds the rate at or below 1.
    return connectionAttempts > 0 ? static_cast<double>(connectionSuccesses) / static_cast<double>(connectionAttempts)
                                  : 0;
}

AnalyticsSummary AnalyticsSummary::fromJson(const Json& value)
{
    // The names have to match those in toJson, or saved values are lost at the next load.
    const ObjectReader in(value);
    return AnalyticsSummary{
        .appLaunches = in.required<std::int64_t>("appLaunches"),
        .permissionsCompletedAt = in.optional<Date>("permissionsCompletedAt"),
        .firstConnectionSuccessAt = in.optional<Date>("firstConnectionSuccessAt"),
        .firstRemoteControlAt = in.optional<Date>("firstRemoteControlAt"),
        .connectionAttempts = in.required<std::int64_t>("connectionAttempts"),
        .connectionSuccesses = in.required<std::int64_t>("connectionSuccesses"),
        .connectionFailures = in.required<std::int64_t>("connectionFailures"),
        .reconnectCount = in.required<std::int64_t>("reconnectCount"),
        .totalSessionSeconds = in.required<double>("totalSessionSeconds"),
    };
}

Json AnalyticsSummary::toJson() const
{
    return ObjectWriter()
        .field("appLaunches", appLaunches)
        .field("permissionsCompletedAt", permissionsCompletedAt)
        .field("firstConnectionSuccessAt", firstConnectionSuccessAt)
        .field("firstRemoteControlAt", firstRemoteControlAt)
        .field("connectionAttempts", connectionAttempts)
        .field("connectionSuccesses", connectionSuccesses)
        .field("connectionFailures", connectionFailures)
        .field("reconnectCount", reconnectCount)
        .field("totalSessionSeconds", totalSessionSeconds)
        .take();
}

AnalyticsTracker::AnalyticsTracker(std::shared_ptr<SettingsStore> settings, const std::filesystem::path& folder,
    bool persist, std::shared_ptr<Clock> clock)
    : settings_(std::move(settings))
    , clock_(std::move(clock))
{
    // Without persistence file_ stays empty, and commit then keeps the summary in memory only.
    if (!persist) {
        return;
    }
    createDirectories(folder);
    file_.emplace(folder / "analytics_local.json");
    if (const auto contents = file_->read()) {
        if (const auto loaded = json::tryDecode<AnalyticsSummary>(*contents)) {
            summary_.set(*loaded);
        } else {
            // The contents were read but do not decode, so summary_ keeps its initial values.
            file_->markUnusable();
        }
    }
}

void AnalyticsTracker::commit(AnalyticsSummary summary)
{
    summary_.set(std::move(summary));
    if (file_) {
        // Encodes from summary_, since the parameter has been moved from.
        file_->write(json::encode(summary_.value()));
    }
}

void AnalyticsTracker::increment(std::int64_t AnalyticsSummary::*counter)
{
    if (!enabled()) {
        return;
    }
    AnalyticsSummary next = summary_.value();
    // A counter at its largest value stays there.
    if (next.*counter < std::numeric_limits<std::int64_t>::max()) {
        ++(next.*counter);
    }
    commit(std::move(next));
}

void AnalyticsTracker::stampOnce(std::optional<Date> AnalyticsSummary::*stamp)
{
    // A stamp once set is not replaced. An event that happens while tracking is off leaves it
    // empty, so the first one after tracking is turned on gives the time.
    if (!enabled() || (summary_.value().*stamp).has_value()) {
        return;
    }
    AnalyticsSummary next = summary_.value();
    next.*stamp = clock_->now();
    commit(std::move(next));
}

void AnalyticsTracker::trackLaunch()
{
    increment(&AnalyticsSummary::appLaunches);
}
void AnalyticsTracker::trackConnectionAttempt()
{
    increment(&AnalyticsSummary::connectionAttempts);
}
void AnalyticsTracker::trackConnectionFailure()
{
    increment(&AnalyticsSummary::connectionFailures);
}
void AnalyticsTracker::trackReconnect()
{
    increment(&AnalyticsSummary::reconnectCount);
}

void AnalyticsTracker::trackConnectionSuccess()
{
    if (!enabled()) {
        return;
    }
    // Count and first time go into one copy and one commit, so they are saved together; increment
    // followed by stampOnce would write twice.
    AnalyticsSummary next = summary_.value();
    if (next.connectionSuccesses < std::numeric_limits<std::int64_t>::max()) {
        ++next.connectionSuccesses;
    }
    if (!next.firstConnectionSuccessAt) {
        next.firstConnectionSuccessAt = clock_->now();
    }
    commit(std::move(next));
}

void AnalyticsTracker::trackSessionDuration(double seconds)
{
    // The negated comparison turns away NaN as well as zero and negative values; isfinite turns
    // away infinity.
    if (!enabled() || !(seconds > 0) || !std::isfinite(seconds)) {
        return;
    }
    AnalyticsSummary next = summary_.value();
    const double total = next.totalSessionSeconds + seconds;
    // A total that no longer fits a JSON number could never be written again.
    if (!std::isfinite(total)) {
        return;
    }
    next.totalSessionSeconds = total;
    commit(std::move(next));
}

void AnalyticsTracker::trackFirstControlInput()
{
    stampOnce(&AnalyticsSummary::firstRemoteControlAt);
}
void AnalyticsTracker::trackPermissionsCompleted()
{
    stampOnce(&AnalyticsSummary::permissionsCompletedAt);
}

} // namespace zr
