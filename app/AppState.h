#pragma once

#include <QJSEngine>
#include <QObject>
#include <QQmlEngine>
#include <memory>

#include "AppServices.h"
#include "BackgroundWork.h"
#include "DevicesState.h"
#include "RecordListModel.h"
#include "Security/IdentityWait.h"
#include "SecurityState.h"
#include "SessionState.h"
#include "SettingsState.h"
#include "ThisDeviceState.h"
#include "TransferActivity.h"
#include "UiState.h"

namespace zr {

// The interface's start-up and wiring: it builds the parts the screens reach as singletons of
// the QML module Zorvane.State (texts, toasts, sections and sheets: Ui; the stored settings:
// Settings; this machine and its hosting: ThisDevice; security and permissions, with the
// session history: Security; the devices, their lists and actions: Devices; the session and
// the viewer: Session; the files moving: TransferActivity, with the lists Transfers and
// SessionHistory), gives each what it uses, runs the rest of the start-up, and ends the
// session and the host side when the program quits. It lives on the GUI thread.
class AppState final : public QObject {
    Q_OBJECT

public:
    // Runs the start-up steps that follow the services' construction: the launch count, the
    // permission check, discovery, the saved statuses and the host side.
    explicit AppState(AppServices services, QObject* parent = nullptr);
    ~AppState() override;
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const AppServices& services() const { return services_; }
    UiState& ui() const { return *ui_; }
    SettingsState& settings() const { return *settings_; }
    ThisDeviceState& thisDevice() const { return *thisDevice_; }
    SecurityState& security() const { return *security_; }
    TransferActivity& transferActivity() const { return *transferActivity_; }
    TransferListModel& transfers() const { return transferActivity_->transfers(); }
    SessionHistoryModel& sessionHistory() const { return security_->sessionHistory(); }
    SessionState& session() const { return *session_; }
    DevicesState& devices() const { return *devices_; }

    // Gives the screens of an engine this state's parts, as singletons that look it up here
    // when the engine first needs them.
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

    // What quitting does before the program ends: the session ends with its reason and the
    // host side stops. Safe to call twice.
    void prepareToQuit();
    // Waits until the work handed to the background thread (secret store, key derivation,
    // hashing) has run; what it posts back is still to be delivered on the main queue.
    void waitForBackgroundWork();

    static constexpr const char* quitReason = "Application quit";
    static constexpr const char* keyringLockedMessage
        = "Secret Service locked: waiting for it to be unlocked; this device's identity stays in it and the host "
          "agent does not start until then";
    static constexpr const char* keyringUnlockedMessage = "Secret Service unlocked: device identity loaded";

private:
    // The start-up's steps that need this device's identity: discovery (which leaves this
    // device out) and the host side.
    void startWithIdentity();
    // While the keyring that holds the identity is locked: ask for it, say why, and go on
    // once it is unlocked.
    void waitForKeyring();

    AppServices services_;
    BackgroundWork background_;
    std::unique_ptr<UiState> ui_;
    std::unique_ptr<SettingsState> settings_;
    std::unique_ptr<ThisDeviceState> thisDevice_;
    std::unique_ptr<SecurityState> security_;
    std::unique_ptr<TransferActivity> transferActivity_;
    std::unique_ptr<SessionState> session_;
    std::unique_ptr<DevicesState> devices_;
    std::shared_ptr<IdentityWait> identityWait_;
    bool quitPrepared_ = false;
};

} // namespace zr
