#pragma once

#include <QtQml/qqmlregistration.h>

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <vector>

#include "AppServices.h"
#include "BackgroundWork.h"
#include "RecordListModel.h"
#include "Support/Published.h"

class QQmlEngine;
class QJSEngine;

namespace zr {

class UiState;

// Security and permissions, the QML singleton `Security`: the system permissions hosting needs
// and the start at login, the record of who connected (the session history, which it keeps in
// the SessionHistory list, and the audit log) and the local activation metrics. It lives on
// the GUI thread; the services' changes arrive on a later turn of the event loop.
class SecurityState final : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Security)
    QML_SINGLETON

    Q_PROPERTY(bool launchAtLoginEnabled READ launchAtLoginEnabled NOTIFY permissionsChanged)
    Q_PROPERTY(bool screenRecordingGranted READ screenRecordingGranted NOTIFY permissionsChanged)
    Q_PROPERTY(bool accessibilityGranted READ accessibilityGranted NOTIFY permissionsChanged)
    // Both permissions hosting needs.
    Q_PROPERTY(bool hostPermissionsGranted READ hostPermissionsGranted NOTIFY permissionsChanged)
    Q_PROPERTY(int sessionHistoryCount READ sessionHistoryCount NOTIFY sessionHistoryCountChanged)
    Q_PROPERTY(QVariantList recentAuditEvents READ recentAuditEventsValue NOTIFY auditEventsChanged)
    Q_PROPERTY(QString analyticsMetricsLine READ analyticsMetricsLine NOTIFY analyticsChanged)

public:
    SecurityState(AppServices services, UiState& ui, BackgroundWork& background);
    ~SecurityState() override;
    SecurityState(const SecurityState&) = delete;
    SecurityState& operator=(const SecurityState&) = delete;

    // The instance of the application state the engine was given (AppState::exposeTo).
    static SecurityState* create(QQmlEngine* engine, QJSEngine* scriptEngine);

    bool launchAtLoginEnabled() const;
    bool screenRecordingGranted() const;
    bool accessibilityGranted() const;
    bool hostPermissionsGranted() const;
    int sessionHistoryCount() const;
    QVariantList recentAuditEventsValue() const;
    QString analyticsMetricsLine() const;
    // The rows of the SessionHistory list.
    SessionHistoryModel& sessionHistory() { return sessionHistory_; }

    Q_INVOKABLE void setLaunchAtLogin(bool enabled);
    // Reads the permissions afresh (off the GUI thread) and counts both granted once.
    Q_INVOKABLE void recheckPermissions();
    // Reads the permissions afresh (off the GUI thread), counting nothing.
    Q_INVOKABLE void refreshPermissions();
    Q_INVOKABLE void clearSessionHistory();

Q_SIGNALS:
    void permissionsChanged();
    void sessionHistoryCountChanged();
    void auditEventsChanged();
    void analyticsChanged();
    void permissionsRechecked();

private:
    void bindServices();
    void forward(void (SecurityState::*signal)());
    // The history rows hold texts and dates in the interface's language.
    void refreshHistory();
    QList<QVariantMap> sessionHistoryRows() const;

    AppServices services_;
    UiState& ui_;
    BackgroundWork& background_;
    SessionHistoryModel sessionHistory_{nullptr};
    std::vector<Subscription> subscriptions_;
};

} // namespace zr
