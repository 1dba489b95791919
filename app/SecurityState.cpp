/*
 * Turns what the permission, analytics, audit and device services hold into values that QML can
 * bind to, and hands the user's commands back to them. A service's change reaches a subscription,
 * which posts to the main queue; the posted step emits a change signal or rebuilds the history
 * list. On a change signal QML calls the getters again, and these read the service afresh. The
 * history rows are the exception: they are kept in a list model, so they must be rebuilt when the
 * store or the language changes. Permission reads run in the background and come back to this
 * object with their result.
 */
#include "SecurityState.h"

#include <QDateTime>
#include <QJSEngine>
#include <QLocale>
#include <QPointer>
#include <QQmlEngine>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>

#include "AppState.h"
#include "QtString.h"
#include "Support/RawEnum.h"
#include "Support/Text.h"
#include "UiState.h"

namespace zr {

namespace {

QDateTime toDateTime(Date date)
{
    // Floors instead of truncating, so a time before 1970 also goes to the earlier millisecond:
    // -0.0005 s gives -0.5, which becomes -1 and not 0.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(date.secondsSince1970() * 1000.0)));
}

// Whole seconds toward zero, or nothing for a value a damaged file may hold.
std::optional<std::int64_t> wholeSeconds(double seconds)
{
    // Casting a double that does not fit 64 bits is undefined, so the bounds sit a little inside
    // the limit of about 9.22e18. NaN would pass both comparisons and needs the first test.
    if (!std::isfinite(seconds) || seconds >= 9.2e18 || seconds <= -9.2e18) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(std::trunc(seconds));
}

QString wholeSecondsText(double seconds)
{
    const auto whole = wholeSeconds(seconds);
    // The dash stands for a number that cannot be told, the same sign the history rows show for an
    // unknown duration.
    return whole ? QString::number(*whole) : QStringLiteral("\u2014");
}

// The locale's time with seconds and without a time zone.
QString standardTime(const QLocale& locale, const QDateTime& time)
{
    QString format = locale.timeFormat(QLocale::LongFormat);
    // In a Qt time format a run of t is the time zone. It goes together with the spaces around it,
    // so "h:mm:ss AP t" becomes "h:mm:ss AP".
    format.remove(QRegularExpression(QStringLiteral("\\s*t+\\s*")));
    return locale.toString(time.time(), format.trimmed());
}

} // namespace

SecurityState::SecurityState(AppServices services, UiState& ui, BackgroundWork& background)
    : services_(std::move(services))
    , ui_(ui)
    , background_(background)
{
    // Subscribed before the first fill, so a history change that follows the fill is already
    // listened for.
    bindServices();
    refreshHistory();
}

SecurityState::~SecurityState() = default; // the subscriptions end with their member

SecurityState* SecurityState::create(QQmlEngine* engine, QJSEngine* /*scriptEngine*/)
{
    return AppState::exposedPart(engine, &AppState::security);
}

void SecurityState::forward(void (SecurityState::*signal)())
{
    // Posted so that QML's handlers run outside the service's own notification. If this object is
    // destroyed before the queue gets there, the guarded pointer is null and nothing is emitted.
    services_.mainQueue->post([self = QPointer<SecurityState>(this), signal] {
        if (self) {
            (self.data()->*signal)();
        }
    });
}

void SecurityState::bindServices()
{
    auto& permissions = *services_.permissions;
    // The three flags share one signal, which also serves hostPermissionsGranted: that property is
    // derived from two of them and has no publisher of its own.
    for (auto* flag :
        {&permissions.screenRecordingGranted, &permissions.accessibilityGranted, &permissions.launchAtLoginEnabled}) {
        subscriptions_.push_back(flag->subscribe([this](const bool&) { forward(&SecurityState::permissionsChanged); }));
    }
    subscriptions_.push_back(
        services_.analytics->subscribeSummary([this](const auto&) { forward(&SecurityState::analyticsChanged); }));
    subscriptions_.push_back(
        services_.auditLogger->subscribeEvents([this](const auto&) { forward(&SecurityState::auditEventsChanged); }));
    // Not passed to forward like the others: the model keeps finished rows, so it has to be
    // refilled, and refreshHistory itself decides whether the count needs a signal.
    subscriptions_.push_back(services_.deviceStore->subscribeSessionHistory([this](const auto&) {
        services_.mainQueue->post([self = QPointer<SecurityState>(this)] {
            if (self) {
                self->refreshHistory();
            }
        });
    }));
    // The rows hold texts of ours, and dates and times are written in the language's locale.
    connect(&ui_, &UiState::languageChanged, this, &SecurityState::refreshHistory);
    // The audit rows are built at each read, so it is enough to make QML read again; nothing
    // stored has to be rebuilt.
    connect(&ui_, &UiState::languageChanged, this, &SecurityState::auditEventsChanged);
}

void SecurityState::refreshHistory()
{
    // Taken before the rows are replaced. A language change that turns 3 rows into 3 new ones thus
    // leaves sessionHistoryCountChanged silent, while 3 rows becoming 4 emit it.
    const int before = sessionHistory_.count();
    sessionHistory_.setRows(sessionHistoryRows());
    if (sessionHistory_.count() != before) {
        Q_EMIT sessionHistoryCountChanged();
    }
}

bool SecurityState::launchAtLoginEnabled() const
{
    return services_.permissions->launchAtLoginEnabled.value();
}

bool SecurityState::screenRecordingGranted() const
{
    return services_.permissions->screenRecordingGranted.value();
}

bool SecurityState::accessibilityGranted() const
{
    return services_.permissions->accessibilityGranted.value();
}

bool SecurityState::hostPermissionsGranted() const
{
    return screenRecordingGranted() && accessibilityGranted();
}

int SecurityState::sessionHistoryCount() const
{
    return sessionHistory_.count();
}

QString SecurityState::analyticsMetricsLine() const
{
    const auto& summary = services_.analytics->summary();
    // Each arg fills the lowest marker left, so the calls must keep the order of the markers. With
    // 3 successes in 5 attempts and 120.7 seconds the line reads 3/5 and 120s.
    return QStringLiteral("Local Activation Metrics: %1/%2 connections succeeded \u00B7 %3s total session time")
        .arg(summary.connectionSuccesses)
        .arg(summary.connectionAttempts)
        .arg(wholeSecondsText(summary.totalSessionSeconds));
}

QList<QVariantMap> SecurityState::sessionHistoryRows() const
{
    const QLocale locale = ui_.locale();
    // Read once for the whole list, so durations that depend on the present moment are all
    // measured to the same one.
    const Date now = services_.clock->now();
    QList<QVariantMap> list;
    for (const auto& record : services_.deviceStore->sessionHistory()) {
        const QDateTime started = toDateTime(record.startedAt);
        QVariantMap map;
        map.insert(QStringLiteral("id"), qt(record.id.string()));
        map.insert(QStringLiteral("remoteDeviceID"), qt(record.remoteDeviceID));
        map.insert(QStringLiteral("remoteDeviceName"), qt(record.remoteDeviceName));
        map.insert(QStringLiteral("direction"), qt(rawValue(record.direction)));
        map.insert(QStringLiteral("mode"), qt(rawValue(record.mode)));
        map.insert(QStringLiteral("startText"),
            locale.toString(started.date(), QLocale::ShortFormat) + QLatin1Char(' ')
                + locale.toString(started.time(), QLocale::ShortFormat));
        // A session whose program stopped: how long it ran may be unknown, and the end is ours
        // to say in the chosen language (the other ends are the engine's reasons, as they came).
        const bool interrupted = record.status == DeviceStore::interruptedStatus;
        map.insert(QStringLiteral("durationText"),
            DeviceStore::hasUnknownDuration(record) ? QStringLiteral("\u2014")
                                                    : wholeSecondsText(record.durationSeconds(now)));
        // The stored status is compared with the store's own constant and not with a translated
        // text, so the test holds in every language.
        map.insert(QStringLiteral("status"), interrupted ? ui_.text("sessions.interrupted") : qt(record.status));
        list.push_back(map);
    }
    return list;
}

QVariantList SecurityState::recentAuditEventsValue() const
{
    constexpr std::size_t shown = 25;
    const QLocale locale = ui_.locale();
    const auto& events = services_.auditLogger->events();
    QVariantList list;
    // Takes the first 25 entries in the logger's order. With 10 entries the smaller bound is 10,
    // so the index never passes the end.
    for (std::size_t i = 0; i < std::min(shown, events.size()); ++i) {
        const auto& event = events[i];
        QVariantMap map;
        map.insert(QStringLiteral("id"), qt(event.id.string()));
        map.insert(QStringLiteral("severity"), qt(rawValue(event.severity)));
        map.insert(QStringLiteral("headline"),
            QStringLiteral("[") + qt(asciiUppercased(event.category)) + QStringLiteral("] ") + qt(event.message));
        QString detail = standardTime(locale, toDateTime(event.timestamp));
        // The peer is optional: with one the detail reads as time, dot, peer, and without one the
        // time stands alone.
        if (event.peerID) {
            detail += QStringLiteral(" \u00B7 ") + qt(*event.peerID);
        }
        map.insert(QStringLiteral("detail"), detail);
        // How many refusals a folded entry stands for; 1 for every other entry.
        map.insert(QStringLiteral("count"), static_cast<qlonglong>(event.count));
        list.push_back(map);
    }
    return list;
}

void SecurityState::setLaunchAtLogin(bool enabled)
{
    // The service's answer picks the toast. No change signal is emitted here, because
    // launchAtLoginEnabled is announced when the service publishes its flag.
    if (services_.permissions->setLaunchAtLogin(enabled)) {
        ui_.showToast(ui_.text("toast.launch_at_login_updated"), false);
    } else {
        ui_.showToast(ui_.text("toast.autostart_failed"), true);
    }
}

void SecurityState::refreshPermissions()
{
    // The worker captures the permissions handle and not this object. The result is dropped, since
    // changed flags reach QML through their subscriptions.
    background_.run<SecurityState, bool>(
        this, [permissions = services_.permissions] { return permissions->refresh().allHostPermissions(); },
        [](SecurityState&, bool) {});
}

void SecurityState::recheckPermissions()
{
    // The states just read count, not the flags published before.
    background_.run<SecurityState, bool>(
        this, [permissions = services_.permissions] { return permissions->refresh().allHostPermissions(); },
        [](SecurityState& self, bool granted) {
            // The count depends on both permissions being granted, but the signal below is emitted
            // either way, so whoever waits for the recheck also hears of a refusal.
            if (granted) {
                self.services_.analytics->trackPermissionsCompleted();
            }
            Q_EMIT self.permissionsRechecked();
        });
}

void SecurityState::clearSessionHistory()
{
    // The list model is not touched here; it follows when the store notifies its history
    // subscription and refreshHistory runs.
    services_.deviceStore->clearSessionHistory();
}

} // namespace zr
