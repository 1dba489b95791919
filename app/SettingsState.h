#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

#include "Storage/SettingsStore.h"
#include "Support/MainQueue.h"
#include "Support/Published.h"

class QQmlEngine;
class QJSEngine;

namespace zr {

// The stored settings the settings pages and the viewer switch, the QML singleton `Settings`.
// It lives on the GUI thread; the store's changes arrive on a later turn of the event loop,
// each through its own change signal.
class SettingsState final : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Settings)
    QML_SINGLETON

    Q_PROPERTY(bool relayEnabled READ relayEnabled WRITE setRelayEnabled NOTIFY relayEnabledChanged)
    Q_PROPERTY(QString relayHost READ relayHost WRITE setRelayHost NOTIFY relayHostChanged)
    Q_PROPERTY(int relayPort READ relayPort NOTIFY relayPortChanged)
    Q_PROPERTY(bool relayUseTLS READ relayUseTLS WRITE setRelayUseTLS NOTIFY relayUseTLSChanged)
    Q_PROPERTY(bool autoReconnect READ autoReconnect WRITE setAutoReconnect NOTIFY autoReconnectChanged)
    Q_PROPERTY(QString defaultQuality READ defaultQuality WRITE setDefaultQuality NOTIFY defaultQualityChanged)
    Q_PROPERTY(bool clipboardSyncEnabled READ clipboardSyncEnabled WRITE setClipboardSyncEnabled NOTIFY
            clipboardSyncEnabledChanged)
    Q_PROPERTY(int maxFileSizeMB READ maxFileSizeMB WRITE setMaxFileSizeMB NOTIFY maxFileSizeMBChanged)
    Q_PROPERTY(bool localAnalyticsEnabled READ localAnalyticsEnabled WRITE setLocalAnalyticsEnabled NOTIFY
            localAnalyticsEnabledChanged)
    Q_PROPERTY(QStringList qualityPresets READ qualityPresets CONSTANT)

public:
    SettingsState(std::shared_ptr<SettingsStore> settings, std::shared_ptr<MainQueue> mainQueue);
    ~SettingsState() override;
    SettingsState(const SettingsState&) = delete;
    SettingsState& operator=(const SettingsState&) = delete;

    // The instance of the application state the engine was given (AppState::exposeTo).
    static SettingsState* create(QQmlEngine* engine, QJSEngine* scriptEngine);

    bool relayEnabled() const;
    void setRelayEnabled(bool enabled);
    QString relayHost() const;
    void setRelayHost(const QString& host);
    int relayPort() const;
    bool relayUseTLS() const;
    void setRelayUseTLS(bool use);
    bool autoReconnect() const;
    void setAutoReconnect(bool enabled);
    QString defaultQuality() const;
    void setDefaultQuality(const QString& raw); // an unknown preset changes nothing
    bool clipboardSyncEnabled() const;
    void setClipboardSyncEnabled(bool enabled);
    int maxFileSizeMB() const;
    void setMaxFileSizeMB(int megabytes);
    // The file-size limit's stepper (steppedFileSizeMB).
    Q_INVOKABLE void stepMaxFileSizeMB(int direction);
    bool localAnalyticsEnabled() const;
    void setLocalAnalyticsEnabled(bool enabled);
    static QStringList qualityPresets();

Q_SIGNALS:
    void relayEnabledChanged();
    void relayHostChanged();
    void relayPortChanged();
    void relayUseTLSChanged();
    void autoReconnectChanged();
    void defaultQualityChanged();
    void clipboardSyncEnabledChanged();
    void maxFileSizeMBChanged();
    void localAnalyticsEnabledChanged();

private:
    std::shared_ptr<SettingsStore> settings_;
    std::shared_ptr<MainQueue> mainQueue_;
    std::vector<Subscription> subscriptions_;
};

} // namespace zr
