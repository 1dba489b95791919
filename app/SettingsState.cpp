/*
 * Gives QML access to a shared settings store and keeps no copy of the values, so a getter returns
 * what the store holds at that moment. The constructor subscribes to nine settings; a change in
 * one posts a task to the main queue, that task emits the matching signal, and QML then calls the
 * getter again. The setters emit nothing themselves, so a caller must not expect the signal before
 * the setter returns.
 */
#include "SettingsState.h"

#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>
#include <algorithm>
#include <cstdint>

#include "AppState.h"
#include "Models/TypedEntry.h"
#include "Support/RawEnum.h"

namespace zr {

SettingsState::SettingsState(std::shared_ptr<SettingsStore> settings, std::shared_ptr<MainQueue> mainQueue)
    : settings_(std::move(settings))
    , mainQueue_(std::move(mainQueue))
{
    // Ties one setting to one signal. The observer ignores the new value because the signals carry
    // none: after two quick changes both signals lead to a read of the latest value.
    const auto on = [this](auto& setting, void (SettingsState::*signal)()) {
        using Observer = typename std::decay_t<decltype(setting)>::Observer;
        subscriptions_.push_back(setting.subscribe(Observer([this, signal](const auto&) {
            // A later turn of the event loop, never inside the store's own change.
            mainQueue_->post([self = QPointer<SettingsState>(this), signal] {
                // The posted task can outlive this object; the QPointer is then null and the task
                // does nothing.
                if (self) {
                    (self.data()->*signal)();
                }
            });
        })));
    };
    on(settings_->relayEnabled, &SettingsState::relayEnabledChanged);
    on(settings_->relayHost, &SettingsState::relayHostChanged);
    on(settings_->relayPort, &SettingsState::relayPortChanged);
    on(settings_->relayUseTLS, &SettingsState::relayUseTLSChanged);
    on(settings_->autoReconnect, &SettingsState::autoReconnectChanged);
    on(settings_->defaultQuality, &SettingsState::defaultQualityChanged);
    on(settings_->clipboardSyncEnabled, &SettingsState::clipboardSyncEnabledChanged);
    on(settings_->maxFileSizeMB, &SettingsState::maxFileSizeMBChanged);
    on(settings_->localAnalyticsEnabled, &SettingsState::localAnalyticsEnabledChanged);
}

// Members are destroyed in reverse order, so the subscriptions, declared last, end before the
// store and the queue are released.
SettingsState::~SettingsState() = default;

SettingsState* SettingsState::create(QQmlEngine* engine, QJSEngine* /*scriptEngine*/)
{
    return AppState::exposedPart(engine, &AppState::settings);
}

bool SettingsState::relayEnabled() const
{
    return settings_->relayEnabled.get();
}

void SettingsState::setRelayEnabled(bool enabled)
{
    settings_->relayEnabled.set(enabled);
}

QString SettingsState::relayHost() const
{
    return QString::fromStdString(settings_->relayHost.get());
}

void SettingsState::setRelayHost(const QString& host)
{
    settings_->relayHost.set(host.toStdString());
}

// There is no setter here: ThisDeviceState::saveConnectionPorts checks the typed text and stores
// the port.
int SettingsState::relayPort() const
{
    return settings_->relayPort.get();
}

bool SettingsState::relayUseTLS() const
{
    return settings_->relayUseTLS.get();
}

void SettingsState::setRelayUseTLS(bool use)
{
    settings_->relayUseTLS.set(use);
}

bool SettingsState::autoReconnect() const
{
    return settings_->autoReconnect.get();
}

void SettingsState::setAutoReconnect(bool enabled)
{
    settings_->autoReconnect.set(enabled);
}

QString SettingsState::defaultQuality() const
{
    const auto raw = rawValue(settings_->defaultQuality.get());
    return QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
}

void SettingsState::setDefaultQuality(const QString& raw)
{
    if (const auto preset = fromRawValue<QualityPreset>(raw.toStdString())) {
        settings_->defaultQuality.set(*preset);
    }
}

bool SettingsState::clipboardSyncEnabled() const
{
    return settings_->clipboardSyncEnabled.get();
}

void SettingsState::setClipboardSyncEnabled(bool enabled)
{
    settings_->clipboardSyncEnabled.set(enabled);
}

int SettingsState::maxFileSizeMB() const
{
    // The stored number is wider than int, so it is clamped before the cast: -5 reads as 0 and
    // 5,000,000 as 1,000,000. The store itself keeps its value.
    return static_cast<int>(std::clamp<std::int64_t>(settings_->maxFileSizeMB.get(), 0, 1'000'000));
}

void SettingsState::setMaxFileSizeMB(int megabytes)
{
    settings_->maxFileSizeMB.set(megabytes);
}

void SettingsState::stepMaxFileSizeMB(int direction)
{
    // Steps from the clamped reading, so a stored 5,000,000 steps from 1,000,000.
    setMaxFileSizeMB(steppedFileSizeMB(maxFileSizeMB(), direction));
}

bool SettingsState::localAnalyticsEnabled() const
{
    return settings_->localAnalyticsEnabled.get();
}

void SettingsState::setLocalAnalyticsEnabled(bool enabled)
{
    settings_->localAnalyticsEnabled.set(enabled);
}

QStringList SettingsState::qualityPresets()
{
    QStringList presets;
    // Lists the raw strings in table order, the same form that setDefaultQuality takes.
    for (const auto& [preset, raw] : RawEnumTraits<QualityPreset>::cases) {
        presets.append(QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size())));
    }
    return presets;
}

} // namespace zr
