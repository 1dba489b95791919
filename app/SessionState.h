#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "AppServices.h"
#include "BackgroundWork.h"
#include "Models/DeviceModels.h"
#include "PictureRate.h"
#include "RemoteScreen.h"
#include "Support/Published.h"
#include "Support/Scheduler.h"
#include "Support/Uuid.h"

class QQmlEngine;
class QJSEngine;

namespace zr {

class UiState;

// The session and the viewer, the QML singleton `Session`: what the engine publishes of the
// session (its state, role, peer, status, prompts and figures), the viewer, its two switches
// and the host's screen it shows, the dashboard's quick connection, the last attempted device,
// and what the session screens, the viewer and the tray do with the session: starting one
// (with a saved password or the one typed), answering, reconnecting and ending it. It lives on the GUI thread; the
// engine's changes arrive on a later turn of the event loop, each through its own change signal.
class SessionState final : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Session)
    QML_SINGLETON

    Q_PROPERTY(QString connectionState READ connectionState NOTIFY connectionStateChanged)
    Q_PROPERTY(QString activeRole READ activeRole NOTIFY activeRoleChanged)
    Q_PROPERTY(QString activePeerName READ activePeerName NOTIFY activePeerNameChanged)
    Q_PROPERTY(QString activePeerID READ activePeerID NOTIFY activePeerIDChanged)
    // What the connection is doing, in the current language.
    Q_PROPERTY(QString connectionStatusText READ connectionStatusText NOTIFY connectionStatusTextChanged)
    Q_PROPERTY(QString lastErrorMessage READ lastErrorMessage NOTIFY lastErrorMessageChanged)
    // Whether an error message is present at all (an empty one is still shown).
    Q_PROPERTY(bool hasLastErrorMessage READ hasLastErrorMessage NOTIFY lastErrorMessageChanged)
    Q_PROPERTY(QString pendingOutgoingSAS READ pendingOutgoingSAS NOTIFY pendingOutgoingSASChanged)
    Q_PROPERTY(QString sessionSasCode READ sessionSasCode NOTIFY sessionSasCodeChanged)
    Q_PROPERTY(bool isAwaitingHostApproval READ isAwaitingHostApproval NOTIFY isAwaitingHostApprovalChanged)
    // The request waiting for this user's approval (id, peerDeviceID, peerName, sasCode);
    // undefined when none.
    Q_PROPERTY(QVariant pendingIncomingRequest READ pendingIncomingRequest NOTIFY pendingIncomingRequestChanged)
    // The session's figures: fps, rttMs, resolution, sasCode. Declared a plain value: as a map,
    // qmllint (6.4) takes each telemetry.field for a property the map lacks. A controller's fps
    // is the rate at which the host's pictures arrive now, 0 a second after they stop.
    Q_PROPERTY(QVariant telemetry READ telemetry NOTIFY telemetryChanged)
    Q_PROPERTY(bool showRemoteViewer READ showRemoteViewer WRITE setShowRemoteViewer NOTIFY showRemoteViewerChanged)
    // The engine's two flags the viewer switches.
    Q_PROPERTY(bool allowControlInput READ allowControlInput WRITE setAllowControlInput NOTIFY allowControlInputChanged)
    Q_PROPERTY(bool enableClipboardSync READ enableClipboardSync WRITE setEnableClipboardSync NOTIFY
            enableClipboardSyncChanged)
    // A device record (deviceMap), set with every attempt, each of which changes the
    // state; undefined before the first.
    Q_PROPERTY(QVariant lastAttemptedDevice READ lastAttemptedDeviceValue NOTIFY connectionStateChanged)
    // The host's screen, for the viewer's canvas.
    Q_PROPERTY(QObject* screen READ screen CONSTANT)
    // The dashboard's quick connection: a typed device ID and, for that target only, a passphrase.
    Q_PROPERTY(
        QString quickConnectInput READ quickConnectInput WRITE setQuickConnectInput NOTIFY quickConnectInputChanged)
    Q_PROPERTY(QString quickConnectPassphrase READ quickConnectPassphrase WRITE setQuickConnectPassphrase NOTIFY
            quickConnectPassphraseChanged)

public:
    SessionState(AppServices services, UiState& ui, BackgroundWork& background);
    ~SessionState() override;
    SessionState(const SessionState&) = delete;
    SessionState& operator=(const SessionState&) = delete;

    // The instance of the application state the engine was given (AppState::exposeTo).
    static SessionState* create(QQmlEngine* engine, QJSEngine* scriptEngine);

    QString connectionState() const;
    QString activeRole() const;
    QString activePeerName() const;
    QString activePeerID() const;
    QString connectionStatusText() const;
    QString lastErrorMessage() const;
    bool hasLastErrorMessage() const;
    QString pendingOutgoingSAS() const;
    QString sessionSasCode() const;
    bool isAwaitingHostApproval() const;
    QVariant pendingIncomingRequest() const;
    QVariantMap telemetryValue() const;
    QVariant telemetry() const { return telemetryValue(); }
    bool showRemoteViewer() const { return showRemoteViewer_; }
    void setShowRemoteViewer(bool show);
    bool allowControlInput() const;
    void setAllowControlInput(bool allow);
    bool enableClipboardSync() const;
    // Also starts or stops the clipboard's polling.
    void setEnableClipboardSync(bool enable);
    const std::optional<RemoteDevice>& lastAttemptedDevice() const { return lastAttemptedDevice_; }
    // Each attempt's device, before the attempt changes the state.
    void setLastAttemptedDevice(const RemoteDevice& device) { lastAttemptedDevice_ = device; }
    QVariant lastAttemptedDeviceValue() const;
    QObject* screen() { return &screen_; }
    QString quickConnectInput() const { return quickConnectInput_; }
    void setQuickConnectInput(const QString& text);
    QString quickConnectPassphrase() const { return quickConnectPassphrase_; }
    void setQuickConnectPassphrase(const QString& text);

    Q_INVOKABLE void connectToQuickTarget();
    // With a saved password the connection starts, else the password sheet opens; the
    // password is read off the GUI thread, so either follows on a later turn.
    void requestConnect(const RemoteDevice& device);
    // Dials the device with the passphrase given; without one, with its saved password, the
    // quick passphrase typed beside its ID, or none (forceNoSavedPassword skips the saved one).
    void connectToDevice(
        const RemoteDevice& device, const std::optional<std::string>& passphrase, bool forceNoSavedPassword);

    Q_INVOKABLE void respondToIncomingRequest(bool approved, bool rememberTrust);
    // The sheet's answer, bound to the request it showed: ignored when that request no longer
    // waits.
    Q_INVOKABLE void answerIncomingRequest(const QString& requestID, bool approved, bool rememberTrust);
    // The banner's Reconnect Now: the last attempted device again (its saved password first),
    // else the engine's own reconnection.
    Q_INVOKABLE void reconnectNow();
    Q_INVOKABLE void triggerImmediateReconnect();
    // Ends the session the viewer shows and hides the viewer.
    Q_INVOKABLE void exitViewer();
    // Hides the viewer and shows the file-transfer page; the session stays.
    Q_INVOKABLE void openFilesFromViewer();
    Q_INVOKABLE void changeQuality(const QString& rawPreset);
    Q_INVOKABLE void clearErrorState();
    // The status card's Cancel and Enter Password.
    Q_INVOKABLE void cancelConnection();
    Q_INVOKABLE void promptPasswordForLastAttempt();
    // The sessions page's Disconnect.
    Q_INVOKABLE void disconnectSession();
    // The controller ends its session with a device (the card's Stop).
    Q_INVOKABLE void stopControlling();
    // The host user ends the session this machine hosts.
    Q_INVOKABLE void endHostedSession();
    // The tray's emergency item.
    Q_INVOKABLE void emergencyDisconnect();

    static constexpr const char* emergencyDisconnectReason = "Emergency disconnect from tray";
    static constexpr const char* hostTerminatedReason = "Host terminated session";
    static constexpr const char* userDisconnectedReason = "User disconnected";
    static constexpr const char* viewerExitReason = "Controller exited viewer";
    static constexpr const char* cancelledReason = "Cancelled by user";

Q_SIGNALS:
    void connectionStateChanged();
    void activeRoleChanged();
    void activePeerNameChanged();
    void activePeerIDChanged();
    void connectionStatusTextChanged();
    void lastErrorMessageChanged();
    void pendingOutgoingSASChanged();
    void sessionSasCodeChanged();
    void isAwaitingHostApprovalChanged();
    void pendingIncomingRequestChanged();
    void telemetryChanged();
    void showRemoteViewerChanged();
    void allowControlInputChanged();
    void enableClipboardSyncChanged();
    void quickConnectInputChanged();
    void quickConnectPassphraseChanged();
    // A request that waits for this user's approval has just arrived: the window must come
    // forward (or the tray tell of it), so that it is never left unseen.
    void incomingRequestArrived();

private:
    void bindEngine();
    // Emits the signal on a later turn of the event loop, never inside the engine's own change.
    void forward(void (SessionState::*signal)());
    // The viewer opens for a controller's session and closes when the engine is idle again.
    void applyViewerRule(DeviceStatus state);
    void announceIncomingRequest();
    // A decoded picture arrived at `at`: the rate is counted and followed until it is 0 again.
    void countPicture(MonotonicTime at);
    void followPictureRate();
    // Reads a device's saved password off the GUI thread, then goes on on the main queue.
    void withSavedPassword(
        const std::string& deviceID, std::function<void(SessionState&, std::optional<std::string>)> then);

    AppServices services_;
    UiState& ui_;
    BackgroundWork& background_;
    RemoteScreen screen_;
    QString quickConnectInput_;
    QString quickConnectPassphrase_;
    std::vector<Subscription> subscriptions_;
    bool showRemoteViewer_ = false;
    std::optional<RemoteDevice> lastAttemptedDevice_;
    std::optional<Uuid> announcedRequest_;
    PictureRate pictureRate_;
    std::shared_ptr<ScheduledTask> rateTicker_;
};

} // namespace zr
