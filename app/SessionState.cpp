/*
 * Shows the session engine to QML and turns the user's actions into engine calls. The engine holds
 * the session's state: getters read it at each call, and subscriptions post change signals to the
 * main queue so that QML reads again. Kept here is what belongs to the interface, such as whether
 * the viewer shows, the last attempted device, the quick-connect texts and the rate of arriving
 * pictures. A connection request passes through connectToDevice, which may first fetch a saved
 * password in the background, and ends in the engine's connect; the quick target dials directly.
 */
#include "SessionState.h"

#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>

#include "AppState.h"
#include "DeviceRecord.h"
#include "QtString.h"
#include "Session/ConnectionStatus.h"
#include "Support/RawEnum.h"
#include "Support/Text.h"
#include "UiState.h"

namespace zr {

// The screen is built from the services_ member, since the parameter has been moved from by then.
// This relies on services_ being declared before screen_, as members are built in the order of
// their declaration.
SessionState::SessionState(AppServices services, UiState& ui, BackgroundWork& background)
    : services_(std::move(services))
    , ui_(ui)
    , background_(background)
    , screen_(services_.sessionEngine, services_.mainQueue, services_.clock, services_.scheduler)
{
    // The screen is this state's member: no engine that reads it may delete it.
    QJSEngine::setObjectOwnership(&screen_, QJSEngine::CppOwnership);
    bindEngine();
}

SessionState::~SessionState()
{
    if (rateTicker_) {
        // Ends the repeating task along with its user. A tick already posted finds the guarded
        // pointer null and does nothing.
        rateTicker_->cancel();
    }
} // the subscriptions end with their member

SessionState* SessionState::create(QQmlEngine* engine, QJSEngine* /*scriptEngine*/)
{
    return AppState::exposedPart(engine, &AppState::session);
}

void SessionState::forward(void (SessionState::*signal)())
{
    // The signal carries no value. If the engine changes twice before the queue runs, QML is told
    // twice and reads the latest value both times.
    services_.mainQueue->post([self = QPointer<SessionState>(this), signal] {
        if (self) {
            (self.data()->*signal)();
        }
    });
}

void SessionState::bindEngine()
{
    auto& engine = *services_.sessionEngine;
    // Ties one published value to one signal. The callback holds a plain pointer to this object,
    // which is sound because the subscription is kept in a member and ends with it.
    const auto on = [this](auto& published, void (SessionState::*signal)()) {
        subscriptions_.push_back(published.subscribe([this, signal](const auto&) { forward(signal); }));
    };
    // The status's words follow the language as the Ui part hears of it, on a later turn.
    connect(&ui_, &UiState::languageChanged, this, &SessionState::connectionStatusTextChanged);
    // The signal is posted before the viewer rule, so QML hears of the state ahead of any opening
    // or closing of the viewer. The state travels by value, so the rule judges the one published
    // even if the engine has moved on since.
    subscriptions_.push_back(engine.connectionState.subscribe([this](const DeviceStatus& state) {
        forward(&SessionState::connectionStateChanged);
        services_.mainQueue->post([self = QPointer<SessionState>(this), state] {
            if (self) {
                self->applyViewerRule(state);
            }
        });
    }));
    // The rule also sees the state as it is now, once.
    services_.mainQueue->post([self = QPointer<SessionState>(this), state = engine.connectionState.value()] {
        if (self) {
            self->applyViewerRule(state);
        }
    });
    on(engine.activeRole, &SessionState::activeRoleChanged);
    on(engine.activePeerName, &SessionState::activePeerNameChanged);
    on(engine.activePeerID, &SessionState::activePeerIDChanged);
    // This text has two triggers, the engine's status here and the language above, because it is
    // made of both.
    on(engine.connectionStatus, &SessionState::connectionStatusTextChanged);
    on(engine.lastErrorMessage, &SessionState::lastErrorMessageChanged);
    on(engine.pendingOutgoingSAS, &SessionState::pendingOutgoingSASChanged);
    on(engine.isAwaitingHostApproval, &SessionState::isAwaitingHostApprovalChanged);
    // The figures and the code come in one value: one observer tells both.
    subscriptions_.push_back(engine.telemetry.subscribe([this](const auto&) {
        forward(&SessionState::telemetryChanged);
        forward(&SessionState::sessionSasCodeChanged);
    }));
    // Pictures come on the decoder's thread; each is counted on this one, at the time it came.
    subscriptions_.push_back(
        engine.latestFrame.subscribe([self = QPointer<SessionState>(this), clock = services_.clock,
                                         queue = services_.mainQueue](const LatestPicture::Picture& picture) {
            // An empty picture is not an arrival and must not raise the rate.
            if (!picture) {
                return;
            }
            // The time is read before posting, so a busy GUI thread does not distort the rate:
            // pictures that came at 0 and 40 ms still count as 40 ms apart when both are handled
            // at 100 ms. The clock and the queue are captured as copies, so this callback reads no
            // member of this object on the other thread.
            queue->post([self, at = clock->monotonicNow()] {
                if (self) {
                    self->countPicture(at);
                }
            });
        }));
    // The property's signal is posted first, so the request's details can be read again before its
    // arrival is announced.
    subscriptions_.push_back(engine.pendingIncomingRequest.subscribe([this](const auto&) {
        forward(&SessionState::pendingIncomingRequestChanged);
        services_.mainQueue->post([self = QPointer<SessionState>(this)] {
            if (self) {
                self->announceIncomingRequest();
            }
        });
    }));
}

void SessionState::announceIncomingRequest()
{
    // Announced once per request, when it is delivered and still waiting.
    const auto& request = services_.sessionEngine->pendingIncomingRequest.value();
    // An empty announcedRequest_ differs from any id, so the first request passes. The same
    // request published twice is announced once, and one withdrawn before delivery leaves nothing
    // to announce.
    if (request && announcedRequest_ != request->id) {
        announcedRequest_ = request->id;
        Q_EMIT incomingRequestArrived();
    }
}

void SessionState::countPicture(MonotonicTime at)
{
    pictureRate_.count(at);
    Q_EMIT telemetryChanged();
    // At most one ticker exists: the first picture creates it, later ones find it, and
    // followPictureRate drops it when the rate is back to 0.
    if (!rateTicker_) {
        // Followed a few times a second while pictures count, so the rate falls as they stop.
        constexpr auto tick = std::chrono::milliseconds(250);
        rateTicker_ = services_.scheduler->scheduleRepeating(
            tick, tick, services_.mainQueue, [self = QPointer<SessionState>(this)] {
                if (self) {
                    self->followPictureRate();
                }
            });
    }
}

void SessionState::followPictureRate()
{
    // The rate falls with time even when nothing arrives, and no engine change would tell of that,
    // so each tick makes QML read the figures again.
    Q_EMIT telemetryChanged();
    // The test of the pointer covers a tick that was already queued when an earlier one ended the
    // ticker.
    if (pictureRate_.perSecond(services_.clock->monotonicNow()) == 0 && rateTicker_) {
        rateTicker_->cancel();
        // Cancelling is not enough: countPicture looks at the pointer, and a cancelled task left
        // in it would keep the next picture from starting a new one.
        rateTicker_.reset();
    }
}

void SessionState::applyViewerRule(DeviceStatus state)
{
    // The role as it is at delivery, not when the state was published.
    const auto role = services_.sessionEngine->activeRole.value();
    // Being connected is not enough, since a host is connected too and has no viewer to open.
    // Closing needs both offline and idle: an offline state while the role is still controller
    // leaves the viewer as it is.
    if (state == DeviceStatus::connected && role == RemoteSessionEngine::Role::controller) {
        setShowRemoteViewer(true);
    } else if (state == DeviceStatus::offline && role == RemoteSessionEngine::Role::idle) {
        setShowRemoteViewer(false);
    }
}

// --- What the engine publishes.

QString SessionState::connectionState() const
{
    return qt(rawValue(services_.sessionEngine->connectionState.value()));
}

QString SessionState::activeRole() const
{
    switch (services_.sessionEngine->activeRole.value()) {
    case RemoteSessionEngine::Role::idle:
        return QStringLiteral("idle");
    case RemoteSessionEngine::Role::host:
        return QStringLiteral("host");
    case RemoteSessionEngine::Role::controller:
        return QStringLiteral("controller");
    }
    // The switch has no default, so a compiler can warn when a role is added without its word. A
    // value outside the three gives an empty string.
    return {};
}

QString SessionState::activePeerName() const
{
    return qt(services_.sessionEngine->activePeerName.value());
}

QString SessionState::activePeerID() const
{
    return qt(services_.sessionEngine->activePeerID.value());
}

QString SessionState::connectionStatusText() const
{
    const auto& l10n = *services_.l10n;
    // The words are looked up at each read, so a language change needs a signal and no stored
    // text. The zr:: is required: without it the name would find this method instead of the free
    // function.
    return qt(zr::connectionStatusText(
        services_.sessionEngine->connectionStatus.value(), [&l10n](std::string_view key) { return l10n.t(key); }));
}

QString SessionState::lastErrorMessage() const
{
    // No message and an empty message both come out as an empty string here; hasLastErrorMessage
    // tells them apart.
    return qt(services_.sessionEngine->lastErrorMessage.value().value_or(std::string()));
}

bool SessionState::hasLastErrorMessage() const
{
    return services_.sessionEngine->lastErrorMessage.value().has_value();
}

QString SessionState::pendingOutgoingSAS() const
{
    return qt(services_.sessionEngine->pendingOutgoingSAS.value());
}

QString SessionState::sessionSasCode() const
{
    return qt(services_.sessionEngine->telemetry.value().sasCode);
}

bool SessionState::isAwaitingHostApproval() const
{
    return services_.sessionEngine->isAwaitingHostApproval.value();
}

QVariant SessionState::pendingIncomingRequest() const
{
    const auto& request = services_.sessionEngine->pendingIncomingRequest.value();
    if (!request) {
        return {};
    }
    QVariantMap map;
    // Sent as text because QML hands it back to answerIncomingRequest, which parses it into an id
    // again.
    map.insert(QStringLiteral("id"), qt(request->id.string()));
    map.insert(QStringLiteral("peerDeviceID"), qt(request->peerDeviceID));
    map.insert(QStringLiteral("peerName"), qt(request->peerName));
    map.insert(QStringLiteral("sasCode"), qt(request->sasCode));
    map.insert(QStringLiteral("followsAnother"), request->followsAnother);
    // The engine's own constant, turned into milliseconds, so QML need not repeat the figure; a
    // hold of 2 seconds would arrive as 2000.
    map.insert(QStringLiteral("approvalHeldMs"),
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(RemoteSessionEngine::approvalHeldFor).count()));
    return map;
}

// For a controller the rate is computed for the moment of reading, so two reads can differ with no
// picture between them. In the other roles the engine's figure is passed on unchanged.
QVariantMap SessionState::telemetryValue() const
{
    const auto& telemetry = services_.sessionEngine->telemetry.value();
    // A host's rate is what it sends, as the engine counts it.
    const double fps = services_.sessionEngine->activeRole.value() == RemoteSessionEngine::Role::controller
        ? pictureRate_.perSecond(services_.clock->monotonicNow())
        : telemetry.fps;
    return {
        {QStringLiteral("fps"), fps},
        {QStringLiteral("rttMs"), telemetry.rttMs},
        {QStringLiteral("resolution"), qt(telemetry.resolution)},
        {QStringLiteral("sasCode"), qt(telemetry.sasCode)},
    };
}

// --- The viewer.

void SessionState::setShowRemoteViewer(bool show)
{
    // Callers need not know the present state. After exitViewer has hidden the viewer, the rule
    // for the offline state may hide it again, and no second signal goes out.
    if (show != showRemoteViewer_) {
        showRemoteViewer_ = show;
        Q_EMIT showRemoteViewerChanged();
    }
}

bool SessionState::allowControlInput() const
{
    return services_.sessionEngine->allowControlInput();
}

void SessionState::setAllowControlInput(bool allow)
{
    services_.sessionEngine->setAllowControlInput(allow);
    // The engine's flag is read through a plain getter and nothing here subscribes to it, so
    // without this signal QML's bindings would keep the old value.
    Q_EMIT allowControlInputChanged();
}

bool SessionState::enableClipboardSync() const
{
    return services_.sessionEngine->enableClipboardSync();
}

void SessionState::setEnableClipboardSync(bool enable)
{
    auto& engine = *services_.sessionEngine;
    // The flag is set first and the clipboard follows it; the signal comes last, so a handler that
    // reads the property finds both done.
    engine.setEnableClipboardSync(enable);
    if (enable) {
        engine.clipboard()->start();
    } else {
        engine.clipboard()->stop();
    }
    Q_EMIT enableClipboardSyncChanged();
}

// --- Starting a session.

QVariant SessionState::lastAttemptedDeviceValue() const
{
    return lastAttemptedDevice_ ? QVariant(deviceMap(*lastAttemptedDevice_)) : QVariant();
}

void SessionState::setQuickConnectInput(const QString& text)
{
    // Equal text ends here, which also stops the circle of a field bound both ways: it writes, is
    // told of the change, and writes the same text again.
    if (text == quickConnectInput_) {
        return;
    }
    quickConnectInput_ = text;
    Q_EMIT quickConnectInputChanged();
}

void SessionState::setQuickConnectPassphrase(const QString& text)
{
    if (text == quickConnectPassphrase_) {
        return;
    }
    quickConnectPassphrase_ = text;
    Q_EMIT quickConnectPassphraseChanged();
}

void SessionState::connectToQuickTarget()
{
    // Spaces and line breaks from pasting are cut, so " ABC " dials ABC, and a field of nothing
    // but spaces counts as empty.
    const std::string target = trimmedWhitespaceAndNewlines(quickConnectInput_.toStdString());
    if (target.empty()) {
        ui_.showToast(services_.l10n->t("err.invalid_id"), true);
        return;
    }
    // The typed ID is all that is known, so it serves as the name too. The record lets
    // reconnectNow and the password prompt work for a typed target as they do for a listed device.
    RemoteDevice placeholder;
    placeholder.id = target;
    placeholder.name = target;
    // Until the host says what it is, it is taken to be a machine like this one.
    placeholder.osVersion = services_.osVersion;
    placeholder.architecture = services_.architecture;
    placeholder.status = DeviceStatus::offline;
    placeholder.lastSeen = services_.clock->now();
    // Stored before dialling, because lastAttemptedDevice has no signal of its own and is read
    // again on connectionStateChanged.
    setLastAttemptedDevice(placeholder);
    // An empty field means that no passphrase is given, which the engine receives as an absent
    // value and not as an empty string.
    std::optional<std::string> passphrase;
    if (!quickConnectPassphrase_.isEmpty()) {
        passphrase = quickConnectPassphrase_.toStdString();
    }
    // The two absent values are the direct host and port, which a typed ID does not supply. No
    // saved password is looked up on this path.
    services_.sessionEngine->connect(target, std::nullopt, std::nullopt, passphrase);
}

void SessionState::requestConnect(const RemoteDevice& device)
{
    const auto& engine = *services_.sessionEngine;
    // All three must hold: connected, as the controller, and to this very device. IDs are compared
    // without regard to ASCII case, so "ab1" matches "AB1"; a session with another device does not
    // stop the attempt.
    if (engine.connectionState.value() == DeviceStatus::connected
        && engine.activeRole.value() == RemoteSessionEngine::Role::controller
        && asciiUppercased(engine.activePeerID.value()) == asciiUppercased(device.id)) {
        setShowRemoteViewer(true); // already controlled: back to its viewer
        return;
    }
    setLastAttemptedDevice(device);
    // The device is copied into the continuation, as the caller's reference may be gone when the
    // read returns.
    withSavedPassword(device.id, [device](SessionState& self, const std::optional<std::string>& saved) {
        // An empty saved password counts as none and opens the prompt. With a real one
        // connectToDevice dials at once, without reading the store a second time.
        if (saved && !saved->empty()) {
            self.connectToDevice(device, saved, false);
        } else {
            self.ui_.setConnectPromptDevice(device);
        }
    });
}

// The continuation is handed this object by the runner, so callers capture values and no pointer
// to it. The worker likewise holds the store's handle and a copy of the ID.
void SessionState::withSavedPassword(
    const std::string& deviceID, std::function<void(SessionState&, std::optional<std::string>)> then)
{
    // The secret store may be a bus away (or a locked keyring): never on the GUI thread.
    background_.run<SessionState, std::optional<std::string>>(
        this, [store = services_.deviceStore, deviceID] { return store->loadHostPassword(deviceID); }, std::move(then));
}

void SessionState::connectToDevice(
    const RemoteDevice& device, const std::optional<std::string>& passphrase, bool forceNoSavedPassword)
{
    setLastAttemptedDevice(device);
    // The quick-connect passphrase belongs to the target typed beside it: another host never
    // sees it. It is taken as typed now, whenever the saved password's read comes back.
    std::optional<std::string> quick;
    if (!quickConnectPassphrase_.isEmpty()
        && asciiUppercased(trimmedWhitespaceAndNewlines(quickConnectInput_.toStdString()))
            == asciiUppercased(device.id)) {
        quick = quickConnectPassphrase_.toStdString();
    }
    // Holds its own copy of the device, since it may run now or only after the background read.
    const auto dial = [device](SessionState& self, const std::optional<std::string>& chosen) {
        self.services_.sessionEngine->connect(device.id, device.directHost, device.directPort, chosen);
    };
    // The order of choice is the given passphrase, then the saved password, then the quick
    // passphrase, then none. Forcing leaves out the saved step: with no passphrase given and "x"
    // typed beside a matching ID, "x" is used without a read.
    if (passphrase || forceNoSavedPassword) {
        // A given passphrase is tested for presence and not for content, so an empty one is passed
        // on as it is, unlike an empty saved password.
        dial(*this, passphrase ? passphrase : quick);
        return;
    }
    withSavedPassword(device.id, [dial, quick](SessionState& self, const std::optional<std::string>& saved) {
        dial(self, saved && !saved->empty() ? saved : quick);
    });
}

// --- Actions.

void SessionState::respondToIncomingRequest(bool approved, bool rememberTrust)
{
    // Names no request, whereas answerIncomingRequest ties the answer to one id.
    services_.sessionEngine->respondToIncomingRequest(approved, rememberTrust);
}

void SessionState::answerIncomingRequest(const QString& requestID, bool approved, bool rememberTrust)
{
    // Text that is not a valid id ends here without an answer, so the engine is called only with
    // an id that could be parsed.
    const auto id = Uuid::parse(requestID.toStdString());
    if (!id) {
        return;
    }
    services_.sessionEngine->respondToIncomingRequest(*id, approved, rememberTrust);
}

void SessionState::reconnectNow()
{
    if (lastAttemptedDevice_) {
        // A copy, because connectToDevice assigns lastAttemptedDevice_ again; a reference into it
        // would alias the value being written.
        const RemoteDevice device = *lastAttemptedDevice_;
        connectToDevice(device, std::nullopt, false);
    } else {
        services_.sessionEngine->triggerImmediateReconnect();
    }
}

void SessionState::triggerImmediateReconnect()
{
    services_.sessionEngine->triggerImmediateReconnect();
}

void SessionState::exitViewer()
{
    auto& engine = *services_.sessionEngine;
    // The error is cleared after the disconnect, so one raised during that call goes too. The
    // viewer is then hidden at once, without waiting for the engine to report offline.
    engine.disconnect(viewerExitReason);
    engine.clearErrorState();
    setShowRemoteViewer(false);
}

void SessionState::openFilesFromViewer()
{
    // The viewer rule acts on published states, so the viewer stays hidden until a connected state
    // is published again or requestConnect is called for the same device.
    setShowRemoteViewer(false);
    ui_.setSelectedTab(QStringLiteral("files"));
}

void SessionState::changeQuality(const QString& rawPreset)
{
    // A name that matches no preset is ignored, and the quality stays as it was.
    if (const auto preset = fromRawValue<QualityPreset>(rawPreset.toStdString())) {
        services_.sessionEngine->changeQuality(*preset);
    }
}

void SessionState::clearErrorState()
{
    services_.sessionEngine->clearErrorState();
}

void SessionState::cancelConnection()
{
    auto& engine = *services_.sessionEngine;
    // The same two steps as in exitViewer, in the same order, but the viewer is left to
    // applyViewerRule.
    engine.disconnect(cancelledReason);
    engine.clearErrorState();
}

void SessionState::promptPasswordForLastAttempt()
{
    // The error is cleared even when no device has been attempted; in that case no prompt opens.
    services_.sessionEngine->clearErrorState();
    if (lastAttemptedDevice_) {
        ui_.setConnectPromptDevice(lastAttemptedDevice_);
    }
}

void SessionState::disconnectSession()
{
    // The viewer is not touched here; it closes through applyViewerRule once the engine is offline
    // and idle.
    services_.sessionEngine->disconnect(userDisconnectedReason);
}

void SessionState::stopControlling()
{
    // Gives the same reason as disconnectSession and adds a toast, which is shown right after the
    // call and does not wait for a change of state.
    services_.sessionEngine->disconnect(userDisconnectedReason);
    ui_.showToast(ui_.text("toast.disconnected"));
}

void SessionState::endHostedSession()
{
    services_.sessionEngine->disconnect(hostTerminatedReason);
}

void SessionState::emergencyDisconnect()
{
    // Takes the same engine call as the other endings; the reason text is what tells them apart.
    services_.sessionEngine->disconnect(emergencyDisconnectReason);
}

} // namespace zr
