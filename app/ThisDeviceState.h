#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <vector>

#include "AppServices.h"
#include "BackgroundWork.h"
#include "Support/Published.h"

class QQmlEngine;
class QJSEngine;

namespace zr {

class UiState;

// This machine and its hosting facts, the QML singleton `ThisDevice`: its ID, name, alias and
// key, whether and where it takes incoming connections (the listener, the relay, the ports,
// the local address, the unattended passphrase), and what the dashboard, the settings, the
// host set-up sheet and the tray do with them. It lives on the GUI thread; the services'
// changes arrive on a later turn of the event loop, each through its own change signal.
class ThisDeviceState final : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(ThisDevice)
    QML_SINGLETON

    Q_PROPERTY(QString deviceID READ deviceID NOTIFY deviceIDChanged)
    Q_PROPERTY(QString publicKeyBase64 READ publicKeyBase64 NOTIFY deviceIDChanged)
    // True while the start-up waits for the keyring that holds the identity key.
    Q_PROPERTY(bool waitingForKeyring READ waitingForKeyring NOTIFY deviceIDChanged)
    Q_PROPERTY(QString deviceDisplayName READ deviceDisplayName NOTIFY deviceDisplayNameChanged)
    Q_PROPERTY(QString hostAlias READ hostAlias NOTIFY hostAliasChanged)
    Q_PROPERTY(bool allowIncomingConnections READ allowIncomingConnections NOTIFY allowIncomingConnectionsChanged)
    Q_PROPERTY(bool isHostListenerRunning READ isHostListenerRunning NOTIFY isHostListenerRunningChanged)
    // Why incoming connections are not accepted although they are allowed; empty otherwise.
    Q_PROPERTY(QString hostListenerProblem READ hostListenerProblem NOTIFY hostListenerProblemChanged)
    Q_PROPERTY(bool isConnectedToRelay READ isConnectedToRelay NOTIFY isConnectedToRelayChanged)
    Q_PROPERTY(QString relayStatusText READ relayStatusText NOTIFY relayStatusTextChanged)
    Q_PROPERTY(int directListenPort READ directListenPort NOTIFY directListenPortChanged)
    // Read off the GUI thread (refreshHostFacts) and kept here until the next read.
    Q_PROPERTY(QString localIPv4Address READ localIPv4Address NOTIFY hostFactsChanged)
    // Read from the secret store off the GUI thread; false until the first read lands.
    Q_PROPERTY(bool hasUnattendedPassphrase READ hasUnattendedPassphrase NOTIFY hasUnattendedPassphraseChanged)
    Q_PROPERTY(bool hostSetupBusy READ hostSetupBusy NOTIFY hostSetupBusyChanged)
    // Set for a moment after "Copy ID".
    Q_PROPERTY(bool copiedDeviceIDToast READ copiedDeviceIDToast NOTIFY copiedDeviceIDToastChanged)

public:
    ThisDeviceState(AppServices services, UiState& ui, BackgroundWork& background);
    ~ThisDeviceState() override;
    ThisDeviceState(const ThisDeviceState&) = delete;
    ThisDeviceState& operator=(const ThisDeviceState&) = delete;

    // The instance of the application state the engine was given (AppState::exposeTo).
    static ThisDeviceState* create(QQmlEngine* engine, QJSEngine* scriptEngine);

    // While the keyring that holds the identity is locked: why there is no ID yet.
    QString deviceID() const;
    QString publicKeyBase64() const;
    QString deviceDisplayName() const;
    QString hostAlias() const;
    bool allowIncomingConnections() const;
    bool isHostListenerRunning() const;
    QString hostListenerProblem() const;
    bool isConnectedToRelay() const;
    QString relayStatusText() const;
    int directListenPort() const;
    QString localIPv4Address() const { return localIPv4Address_; }
    bool hasUnattendedPassphrase() const { return hasUnattendedPassphrase_; }
    bool hostSetupBusy() const { return hostSetupBusy_; }
    bool copiedDeviceIDToast() const { return copiedDeviceIDToast_; }

    // This machine as the device lists show it, computed afresh at each read.
    RemoteDevice localDevice() const;

    Q_INVOKABLE void copyLocalDeviceID();
    Q_INVOKABLE void toggleIncomingAccess(bool enabled);
    Q_INVOKABLE void setDeviceDisplayName(const QString& name);
    // For screens that change what no service announces (the identity key).
    Q_INVOKABLE void notifyIdentityChanged();
    // Makes a new identity key (off the GUI thread), logs it, then restarts the host side so
    // the relay knows the new ID at once.
    Q_INVOKABLE void rotateIdentity();
    // Off the GUI thread (key derivation, secret store); the answer comes as
    // passphraseFinished.
    Q_INVOKABLE void setUnattendedPassphrase(const QString& passphrase);
    Q_INVOKABLE void clearUnattendedPassphrase();
    // The two port texts of the connection settings: each one that reads as a port is stored,
    // the host side restarts, and the toast names any text that was skipped.
    Q_INVOKABLE void saveConnectionPorts(const QString& relayPortText, const QString& directPortText);
    void setWaitingForKeyring(bool waiting);
    bool waitingForKeyring() const { return waitingForKeyring_; }
    // Reads the passphrase flag and the local address again, off the GUI thread.
    Q_INVOKABLE void refreshHostFacts();
    // The host set-up sheet's Save: the alias at once; the passphrase, when given, is derived
    // and stored off the GUI thread and the outcome arrives as hostSetupFinished.
    Q_INVOKABLE void saveHostSetup(const QString& alias, const QString& passphrase);

    static constexpr const char* hostDisabledReason = "Host disabled remote access";
    static constexpr std::chrono::milliseconds copiedMarkDuration{2000};

Q_SIGNALS:
    void deviceIDChanged();
    void deviceDisplayNameChanged();
    void hostAliasChanged();
    void allowIncomingConnectionsChanged();
    void isHostListenerRunningChanged();
    void hostListenerProblemChanged();
    void isConnectedToRelayChanged();
    void relayStatusTextChanged();
    void directListenPortChanged();
    void hostFactsChanged();
    void hasUnattendedPassphraseChanged();
    void hostSetupBusyChanged();
    void copiedDeviceIDToastChanged();
    // ok false: the passphrase was refused and nothing changed.
    void passphraseFinished(bool ok);
    // ok false: the passphrase was refused; `message` says why.
    void hostSetupFinished(bool ok, const QString& message);

private:
    void bindServices();
    // Emits the signal on a later turn of the event loop, never inside the service's own change.
    void forward(void (ThisDeviceState::*signal)());
    void readUnattendedPassphrase();

    AppServices services_;
    UiState& ui_;
    BackgroundWork& background_;
    std::vector<Subscription> subscriptions_;
    QString localIPv4Address_;
    std::uint64_t hostFactsGeneration_ = 0;
    bool hasUnattendedPassphrase_ = false;
    bool hostSetupBusy_ = false;
    bool copiedDeviceIDToast_ = false;
    bool waitingForKeyring_ = false;
};

} // namespace zr
