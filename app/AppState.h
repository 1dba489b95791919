#pragma once

#include <QJSEngine>
#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppServices.h"
#include "DevicesState.h"
#include "RecordListModel.h"
#include "SessionState.h"
#include "SettingsState.h"
#include "Support/Published.h"
#include "Support/RawEnum.h"
#include "UiState.h"

namespace zr {

// The main window's sections, in the sidebar's order.
enum class SidebarDestination { home, devices, sharing, files, sessions, settings, help };

template <> struct RawEnumTraits<SidebarDestination> {
    static constexpr std::array cases{
        std::pair{SidebarDestination::home, std::string_view("home")},
        std::pair{SidebarDestination::devices, std::string_view("devices")},
        std::pair{SidebarDestination::sharing, std::string_view("sharing")},
        std::pair{SidebarDestination::files, std::string_view("files")},
        std::pair{SidebarDestination::sessions, std::string_view("sessions")},
        std::pair{SidebarDestination::settings, std::string_view("settings")},
        std::pair{SidebarDestination::help, std::string_view("help")},
    };
};

// The symbol and the title key of a section.
std::string_view iconName(SidebarDestination destination);
std::string titleKey(SidebarDestination destination);

// The interface's state: the services it reaches, the state of its own (selection, search,
// section) and the actions the screens and the tray call, with the parts it owns that the
// screens reach as singletons of the QML module Zorvane.State (texts, toasts and sheets: Ui;
// the stored settings: Settings; the devices, their lists and actions: Devices; the lists:
// Transfers, SessionHistory); the rest the screens reach as the context property `app`. It lives on the GUI thread.
// Each property has a change signal of its own, so a change redraws only what reads it; the services' changes arrive on
// a later turn of the event loop.
class AppState final : public QObject {
    Q_OBJECT

    // The interface's own state.
    Q_PROPERTY(QString selectedTab READ selectedTab WRITE setSelectedTab NOTIFY selectedTabChanged)
    Q_PROPERTY(
        QString quickConnectInput READ quickConnectInput WRITE setQuickConnectInput NOTIFY quickConnectInputChanged)
    Q_PROPERTY(QString quickConnectPassphrase READ quickConnectPassphrase WRITE setQuickConnectPassphrase NOTIFY
            quickConnectPassphraseChanged)
    Q_PROPERTY(bool copiedDeviceIDToast READ copiedDeviceIDToast NOTIFY copiedDeviceIDToastChanged)

    // Forwarded from the services.
    Q_PROPERTY(QString deviceID READ deviceID NOTIFY deviceIDChanged)
    Q_PROPERTY(QString deviceDisplayName READ deviceDisplayName NOTIFY deviceDisplayNameChanged)
    Q_PROPERTY(bool allowIncomingConnections READ allowIncomingConnections NOTIFY allowIncomingConnectionsChanged)
    Q_PROPERTY(bool isHostListenerRunning READ isHostListenerRunning NOTIFY isHostListenerRunningChanged)
    // Why incoming connections are not accepted although they are allowed; empty otherwise.
    Q_PROPERTY(QString hostListenerProblem READ hostListenerProblem NOTIFY hostListenerProblemChanged)
    Q_PROPERTY(bool isConnectedToRelay READ isConnectedToRelay NOTIFY isConnectedToRelayChanged)
    Q_PROPERTY(QString relayStatusText READ relayStatusText NOTIFY relayStatusTextChanged)
    Q_PROPERTY(int directListenPort READ directListenPort NOTIFY directListenPortChanged)
    // Whether any file is being sent or received right now (pending ones do not count).
    Q_PROPERTY(bool hasTransferActivity READ hasTransferActivity NOTIFY hasTransferActivityChanged)

    // --- Settings, sessions and audit, transfers, sharing, permissions (pages).
    Q_PROPERTY(bool launchAtLoginEnabled READ launchAtLoginEnabled NOTIFY permissionsChanged)
    Q_PROPERTY(bool screenRecordingGranted READ screenRecordingGranted NOTIFY permissionsChanged)
    Q_PROPERTY(bool accessibilityGranted READ accessibilityGranted NOTIFY permissionsChanged)
    Q_PROPERTY(QString publicKeyBase64 READ publicKeyBase64 NOTIFY deviceIDChanged)
    // Read from the secret store off the GUI thread; false until the first read lands.
    Q_PROPERTY(bool hasUnattendedPassphrase READ hasUnattendedPassphrase NOTIFY hasUnattendedPassphraseChanged)
    Q_PROPERTY(QString analyticsMetricsLine READ analyticsMetricsLine NOTIFY analyticsChanged)
    Q_PROPERTY(QVariantList recentAuditEvents READ recentAuditEventsValue NOTIFY auditEventsChanged)
    // Where the file chooser opens.
    Q_PROPERTY(QUrl homeFolder READ homeFolder CONSTANT)
    // Where received files go, as the screens name it ("~/Downloads/ZR Remote" when that is it).
    Q_PROPERTY(QString receivedFilesFolder READ receivedFilesFolder CONSTANT)

    // Device and connection screens.
    Q_PROPERTY(QString hostAlias READ hostAlias NOTIFY hostAliasChanged)
    Q_PROPERTY(int sessionHistoryCount READ sessionHistoryCount NOTIFY sessionHistoryCountChanged)
    Q_PROPERTY(bool hostPermissionsGranted READ hostPermissionsGranted NOTIFY hostPermissionsGrantedChanged)
    // Read off the GUI thread (refreshHostFacts, which reads the passphrase flag too) and
    // kept here until the next read.
    Q_PROPERTY(QString localIPv4Address READ localIPv4Address NOTIFY hostFactsChanged)
    Q_PROPERTY(bool hostSetupBusy READ hostSetupBusy NOTIFY hostSetupBusyChanged)

public:
    // Runs the start-up steps that follow the services' construction: the forwarding, the
    // launch count, the permission check, discovery, the saved statuses and the host side.
    explicit AppState(AppServices services, QObject* parent = nullptr);
    ~AppState() override;
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const AppServices& services() const { return services_; }
    // The parts the screens reach as QML singletons of the module Zorvane.State.
    UiState& ui() const { return *ui_; }
    TransferListModel& transfers() const { return *transfers_; }
    SessionHistoryModel& sessionHistory() const { return *sessionHistory_; }
    // The session and the viewer: the singleton Session.
    SessionState& session() const { return *session_; }
    SettingsState& settings() const { return *settings_; }
    DevicesState& devices() const { return *devices_; }

    // Gives the screens of an engine this state: the context property `app` and the
    // singletons, which look it up here when the engine first needs them.
    static void exposeTo(QQmlEngine& engine, AppState& state);
    // The state exposeTo gave the engine; null when none.
    static AppState* exposedTo(const QQmlEngine& engine);
    // A part of the state exposeTo gave the engine, as a singleton's create() hands it over:
    // the state keeps it, the engine never deletes it. Null when the engine has no state.
    template <class Part> static Part* exposedPart(QQmlEngine* engine, Part& (AppState::*part)() const)
    {
        AppState* state = engine != nullptr ? exposedTo(*engine) : nullptr;
        if (state == nullptr) {
            return nullptr;
        }
        Part& found = (state->*part)();
        QJSEngine::setObjectOwnership(&found, QJSEngine::CppOwnership);
        return &found;
    }

    // Own state.
    QString selectedTab() const;
    void setSelectedTab(const QString& raw); // an unknown raw value changes nothing
    SidebarDestination selectedDestination() const { return selectedTab_; }
    QString quickConnectInput() const { return quickConnectInput_; }
    void setQuickConnectInput(const QString& text);
    QString quickConnectPassphrase() const { return quickConnectPassphrase_; }
    void setQuickConnectPassphrase(const QString& text);
    bool copiedDeviceIDToast() const { return copiedDeviceIDToast_; }

    // Forwarded.
    QString deviceID() const;
    QString deviceDisplayName() const;
    bool allowIncomingConnections() const;
    bool isHostListenerRunning() const;
    QString hostListenerProblem() const;
    bool isConnectedToRelay() const;
    QString relayStatusText() const;
    int directListenPort() const;
    bool hasTransferActivity() const { return hasTransferActivity_; }

    // This machine as the device lists show it, computed afresh at each read.
    RemoteDevice localDevice() const;

    // Actions.
    Q_INVOKABLE void copyLocalDeviceID();
    Q_INVOKABLE void connectToQuickTarget();
    // With a saved password the connection starts, else the password sheet opens; the
    // password is read off the GUI thread, so either follows on a later turn.
    void requestConnect(const RemoteDevice& device);
    // By ID, among this machine's listed devices; an ID that is not listed does nothing.
    Q_INVOKABLE void requestConnect(const QString& deviceID);
    void connectToDevice(
        const RemoteDevice& device, const std::optional<std::string>& passphrase, bool forceNoSavedPassword);
    Q_INVOKABLE void toggleIncomingAccess(bool enabled);
    // What quitting does before the program ends: the session ends with its reason and the
    // host side stops. Safe to call twice.
    Q_INVOKABLE void prepareToQuit();
    // For screens that change what no service announces (the identity key).
    Q_INVOKABLE void notifyIdentityChanged();
    // Waits until the work handed to background threads (secret store, key derivation,
    // hashing) has run; what it posts back is still to be delivered on the main queue.
    void waitForBackgroundWork();

    static constexpr const char* quitReason = "Application quit";
    static constexpr const char* hostDisabledReason = "Host disabled remote access";
    static constexpr std::chrono::milliseconds copiedMarkDuration{2000};

    // A device record as the screens read it.
    static QVariantMap deviceMap(const RemoteDevice& device);

    // --- Settings, sessions and audit, transfers, sharing, permissions (pages).
    bool launchAtLoginEnabled() const;
    bool screenRecordingGranted() const;
    bool accessibilityGranted() const;
    QString publicKeyBase64() const;
    bool hasUnattendedPassphrase() const { return hasUnattendedPassphrase_; }
    QString analyticsMetricsLine() const;
    QVariantList recentAuditEventsValue() const;
    static QUrl homeFolder();
    QString receivedFilesFolder() const;
    // A folder as the screens name it: under the home folder it starts with "~".
    static QString shownFolder(const QString& path);

    Q_INVOKABLE void setDeviceDisplayName(const QString& name);
    Q_INVOKABLE void setLaunchAtLogin(bool enabled);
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
    Q_INVOKABLE void clearSessionHistory();
    // Starts sending a local file to the session's peer; the answer (an error text, empty on
    // success) comes as sendFileFinished.
    Q_INVOKABLE void sendFile(const QUrl& file);
    Q_INVOKABLE void cancelTransfer(const QString& id);
    // Opens the folder holding a received file in the file manager; where none answers, the
    // toast names the folder instead.
    Q_INVOKABLE void revealReceivedFile(const QString& savedPath);
    // How a folder is opened in the file manager (QDesktopServices unless a test says
    // otherwise): whether something took it.
    void setFolderOpener(std::function<bool(const QUrl&)> opener) { folderOpener_ = std::move(opener); }
    // Reads the permissions afresh (off the GUI thread) and counts both granted once.
    Q_INVOKABLE void recheckPermissions();
    // Reads the permissions afresh (off the GUI thread), counting nothing.
    Q_INVOKABLE void refreshPermissions();

    // Device and connection screens.
    // A record handed back by a screen (a deviceMap), as the engine and the store take it.
    static RemoteDevice deviceFromMap(const QVariantMap& map);
    QString hostAlias() const;
    int sessionHistoryCount() const;
    bool hostPermissionsGranted() const;
    QString localIPv4Address() const { return localIPv4Address_; }
    bool hostSetupBusy() const { return hostSetupBusy_; }
    // Runs `work` on the state's one background thread: its reads and writes of the secret
    // store run in the order they were asked for.
    void inBackground(std::function<void()> work);
    // Reads the passphrase flag and the local address again, off the GUI thread.
    Q_INVOKABLE void refreshHostFacts();
    // Reads the saved password of a device off the GUI thread; the Devices singleton answers
    // with hostPasswordLoaded.
    void loadHostPassword(const QString& deviceID);
    // The connect-with-password sheet. False when the password is blank: nothing happens.
    bool connectWithPassword(const QVariantMap& device, const QString& password, bool savePassword);
    void requestManualApproval(const QVariantMap& device);
    // The host set-up sheet's Save: the alias at once; the passphrase, when given, is derived
    // and stored off the GUI thread and the outcome arrives as hostSetupFinished.
    Q_INVOKABLE void saveHostSetup(const QString& alias, const QString& passphrase);

Q_SIGNALS:
    void selectedTabChanged();
    void quickConnectInputChanged();
    void quickConnectPassphraseChanged();
    void copiedDeviceIDToastChanged();
    void deviceIDChanged();
    void deviceDisplayNameChanged();
    void allowIncomingConnectionsChanged();
    void isHostListenerRunningChanged();
    void hostListenerProblemChanged();
    void isConnectedToRelayChanged();
    void relayStatusTextChanged();
    void directListenPortChanged();
    void hasTransferActivityChanged();

    // --- Settings, sessions and audit, transfers, sharing, permissions (pages).
    void permissionsChanged();
    void hasUnattendedPassphraseChanged();
    void analyticsChanged();
    void auditEventsChanged();
    // ok false: the passphrase was refused and nothing changed.
    void passphraseFinished(bool ok);
    void sendFileFinished(const QString& error);
    void permissionsRechecked();

    // Device and connection screens.
    void hostAliasChanged();
    void sessionHistoryCountChanged();
    void hostPermissionsGrantedChanged();
    void hostFactsChanged();
    void hostSetupBusyChanged();
    // ok false: the passphrase was refused; `message` says why.
    void hostSetupFinished(bool ok, const QString& message);

private:
    void bindServices();
    void forward(void (AppState::*signal)());
    std::optional<RemoteDevice> listedDevice(const std::string& id) const;
    void afterDelay(std::chrono::milliseconds delay, std::function<void(AppState&)> work);

    AppServices services_;
    // Before the subscriptions, which reach it.
    std::unique_ptr<UiState> ui_;
    std::function<bool(const QUrl&)> folderOpener_;
    std::unique_ptr<TransferListModel> transfers_;
    std::unique_ptr<SessionHistoryModel> sessionHistory_;
    std::unique_ptr<SessionState> session_;
    std::unique_ptr<SettingsState> settings_;
    std::unique_ptr<DevicesState> devices_;
    // The rows of the two lists as the services hold them now.
    QList<QVariantMap> transferRows() const;
    QList<QVariantMap> sessionHistoryRows() const;
    std::vector<Subscription> subscriptions_;

    SidebarDestination selectedTab_ = SidebarDestination::home;
    QString quickConnectInput_;
    QString quickConnectPassphrase_;
    bool copiedDeviceIDToast_ = false;
    bool quitPrepared_ = false;
    bool hasTransferActivity_ = false;

    // --- Settings, sessions and audit, transfers, sharing, permissions (pages).
    void bindPageServices();
    // Runs `work` on the pages' worker thread and `then` with its result on the GUI thread,
    // while this state lives. One thread, so work runs in the order asked for (files are
    // offered in the order dropped; a passphrase set then cleared ends cleared).
    template <class R> void offGuiThread(std::function<R()> work, std::function<void(AppState&, R)> then);
    // Reads a device's saved password off the GUI thread, then goes on on the main queue.
    void withSavedPassword(
        const std::string& deviceID, std::function<void(AppState&, std::optional<std::string>)> then);
    void readUnattendedPassphrase();
    bool hasUnattendedPassphrase_ = false;
    std::unique_ptr<QThreadPool> worker_;

    // Device and connection screens.
    void bindDeviceScreens();
    std::vector<Subscription> deviceScreenSubscriptions_;
    QString localIPv4Address_;
    std::uint64_t hostFactsGeneration_ = 0;
    bool hostSetupBusy_ = false;
};

} // namespace zr
