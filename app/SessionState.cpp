#include "SessionState.h"

#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>
#include <algorithm>
#include <array>

#include "AppState.h"
#include "Localization/L10n.h"
#include "QtString.h"
#include "Session/ConnectionStatus.h"
#include "Session/HostAdmission.h"
#include "Support/RawEnum.h"

namespace zr {

SessionState::SessionState(AppState& app) : app_(app)
{
    bindEngine();
}

SessionState::~SessionState()
{
    if (rateTicker_) {
        rateTicker_->cancel();
    }
} // the subscriptions end with their member

SessionState* SessionState::create(QQmlEngine* engine, QJSEngine* /*scriptEngine*/)
{
    return AppState::exposedPart(engine, &AppState::session);
}

void SessionState::forward(void (SessionState::*signal)())
{
    app_.services().mainQueue->post([self = QPointer<SessionState>(this), signal] {
        if (self) {
            (self.data()->*signal)();
        }
    });
}

void SessionState::bindEngine()
{
    const auto& services = app_.services();
    auto& engine = *services.sessionEngine;
    const auto on = [this](auto& published, void (SessionState::*signal)()) {
        subscriptions_.push_back(published.subscribe([this, signal](const auto&) { forward(signal); }));
    };
    subscriptions_.push_back(services.l10n->subscribeLanguage(
        [this](const AppLanguage&) { forward(&SessionState::connectionStatusTextChanged); }));
    subscriptions_.push_back(engine.connectionState.subscribe([this](const DeviceStatus& state) {
        forward(&SessionState::connectionStateChanged);
        app_.services().mainQueue->post([self = QPointer<SessionState>(this), state] {
            if (self) {
                self->applyViewerRule(state);
            }
        });
    }));
    // The rule also sees the state as it is now, once.
    services.mainQueue->post([self = QPointer<SessionState>(this), state = engine.connectionState.value()] {
        if (self) {
            self->applyViewerRule(state);
        }
    });
    on(engine.activeRole, &SessionState::activeRoleChanged);
    on(engine.activePeerName, &SessionState::activePeerNameChanged);
    on(engine.activePeerID, &SessionState::activePeerIDChanged);
    on(engine.connectionStatus, &SessionState::connectionStatusTextChanged);
    on(engine.lastErrorMessage, &SessionState::lastErrorMessageChanged);
    on(engine.pendingOutgoingSAS, &SessionState::pendingOutgoingSASChanged);
    on(engine.isAwaitingHostApproval, &SessionState::isAwaitingHostApprovalChanged);
    on(engine.telemetry, &SessionState::telemetryChanged);
    on(engine.telemetry, &SessionState::sessionSasCodeChanged);
    // Pictures come on the decoder's thread; each is counted on this one, at the time it came.
    subscriptions_.push_back(
        engine.latestFrame.subscribe([self = QPointer<SessionState>(this), clock = services.clock,
                                         queue = services.mainQueue](const LatestPicture::Picture& picture) {
            if (!picture) {
                return;
            }
            queue->post([self, at = clock->monotonicNow()] {
                if (self) {
                    self->countPicture(at);
                }
            });
        }));
    subscriptions_.push_back(engine.pendingIncomingRequest.subscribe([this](const auto&) {
        forward(&SessionState::pendingIncomingRequestChanged);
        app_.services().mainQueue->post([self = QPointer<SessionState>(this)] {
            if (self) {
                self->announceIncomingRequest();
            }
        });
    }));
}

void SessionState::announceIncomingRequest()
{
    // Announced once per request, when it is delivered and still waiting.
    const auto& request = app_.services().sessionEngine->pendingIncomingRequest.value();
    if (request && announcedRequest_ != request->id) {
        announcedRequest_ = request->id;
        Q_EMIT incomingRequestArrived();
    }
}

void SessionState::countPicture(MonotonicTime at)
{
    pictureRate_.count(at);
    Q_EMIT telemetryChanged();
    if (!rateTicker_) {
        // Followed a few times a second while pictures count, so the rate falls as they stop.
        constexpr auto tick = std::chrono::milliseconds(250);
        rateTicker_ = app_.services().scheduler->scheduleRepeating(
            tick, tick, app_.services().mainQueue, [self = QPointer<SessionState>(this)] {
                if (self) {
                    self->followPictureRate();
                }
            });
    }
}

void SessionState::followPictureRate()
{
    Q_EMIT telemetryChanged();
    if (pictureRate_.perSecond(app_.services().clock->monotonicNow()) == 0 && rateTicker_) {
        rateTicker_->cancel();
        rateTicker_.reset();
    }
}

void SessionState::applyViewerRule(DeviceStatus state)
{
    // The role as it is at delivery, not when the state was published.
    const auto role = app_.services().sessionEngine->activeRole.value();
    if (state == DeviceStatus::connected && role == RemoteSessionEngine::Role::controller) {
        setShowRemoteViewer(true);
    } else if (state == DeviceStatus::offline && role == RemoteSessionEngine::Role::idle) {
        setShowRemoteViewer(false);
    }
}

// --- What the engine publishes.

QString SessionState::connectionState() const
{
    return qt(rawValue(app_.services().sessionEngine->connectionState.value()));
}

QString SessionState::activeRole() const
{
    switch (app_.services().sessionEngine->activeRole.value()) {
    case RemoteSessionEngine::Role::idle:
        return QStringLiteral("idle");
    case RemoteSessionEngine::Role::host:
        return QStringLiteral("host");
    case RemoteSessionEngine::Role::controller:
        return QStringLiteral("controller");
    }
    return {};
}

QString SessionState::activePeerName() const
{
    return qt(app_.services().sessionEngine->activePeerName.value());
}

QString SessionState::activePeerID() const
{
    return qt(app_.services().sessionEngine->activePeerID.value());
}

QString SessionState::connectionStatusText() const
{
    const auto& services = app_.services();
    const auto& l10n = *services.l10n;
    return qt(zr::connectionStatusText(
        services.sessionEngine->connectionStatus.value(), [&l10n](std::string_view key) { return l10n.t(key); }));
}

QString SessionState::lastErrorMessage() const
{
    return qt(app_.services().sessionEngine->lastErrorMessage.value().value_or(std::string()));
}

bool SessionState::hasLastErrorMessage() const
{
    return app_.services().sessionEngine->lastErrorMessage.value().has_value();
}

bool SessionState::passwordMayHelp() const
{
    return passwordMayHelp(app_.services().sessionEngine->lastErrorMessage.value());
}

bool SessionState::passwordMayHelp(const std::optional<std::string>& message)
{
    if (!message) {
        return false;
    }
    // The host's refusals of a controller's credentials, the host user's "no" (a password
    // admits without asking), and a refusal without a reason, in either language.
    const std::array<std::string_view, 4> refusals{admission::invalidPassphraseText, admission::deniedText,
        textIn(englishStrings(), "err.auth_failed"), textIn(vietnameseStrings(), "err.auth_failed")};
    return std::find(refusals.begin(), refusals.end(), *message) != refusals.end();
}

QString SessionState::pendingOutgoingSAS() const
{
    return qt(app_.services().sessionEngine->pendingOutgoingSAS.value());
}

QString SessionState::sessionSasCode() const
{
    return qt(app_.services().sessionEngine->telemetry.value().sasCode);
}

bool SessionState::isAwaitingHostApproval() const
{
    return app_.services().sessionEngine->isAwaitingHostApproval.value();
}

QVariant SessionState::pendingIncomingRequest() const
{
    const auto& request = app_.services().sessionEngine->pendingIncomingRequest.value();
    if (!request) {
        return {};
    }
    QVariantMap map;
    map.insert(QStringLiteral("id"), qt(request->id.string()));
    map.insert(QStringLiteral("peerDeviceID"), qt(request->peerDeviceID));
    map.insert(QStringLiteral("peerName"), qt(request->peerName));
    map.insert(QStringLiteral("sasCode"), qt(request->sasCode));
    return map;
}

QVariantMap SessionState::telemetryValue() const
{
    const auto& services = app_.services();
    const auto& telemetry = services.sessionEngine->telemetry.value();
    // A host's rate is what it sends, as the engine counts it.
    const double fps = services.sessionEngine->activeRole.value() == RemoteSessionEngine::Role::controller
        ? pictureRate_.perSecond(services.clock->monotonicNow())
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
    if (show != showRemoteViewer_) {
        showRemoteViewer_ = show;
        Q_EMIT showRemoteViewerChanged();
    }
}

bool SessionState::allowControlInput() const
{
    return app_.services().sessionEngine->allowControlInput();
}

void SessionState::setAllowControlInput(bool allow)
{
    app_.services().sessionEngine->setAllowControlInput(allow);
    Q_EMIT allowControlInputChanged();
}

bool SessionState::enableClipboardSync() const
{
    return app_.services().sessionEngine->enableClipboardSync();
}

void SessionState::setEnableClipboardSync(bool enable)
{
    auto& engine = *app_.services().sessionEngine;
    engine.setEnableClipboardSync(enable);
    if (enable) {
        engine.clipboard()->start();
    } else {
        engine.clipboard()->stop();
    }
    Q_EMIT enableClipboardSyncChanged();
}

QVariant SessionState::lastAttemptedDeviceValue() const
{
    return lastAttemptedDevice_ ? QVariant(AppState::deviceMap(*lastAttemptedDevice_)) : QVariant();
}

// --- Actions.

void SessionState::respondToIncomingRequest(bool approved, bool rememberTrust)
{
    app_.services().sessionEngine->respondToIncomingRequest(approved, rememberTrust);
}

void SessionState::reconnectNow()
{
    if (lastAttemptedDevice_) {
        const RemoteDevice device = *lastAttemptedDevice_;
        app_.connectToDevice(device, std::nullopt, false);
    } else {
        app_.services().sessionEngine->triggerImmediateReconnect();
    }
}

void SessionState::triggerImmediateReconnect()
{
    app_.services().sessionEngine->triggerImmediateReconnect();
}

void SessionState::exitViewer()
{
    auto& engine = *app_.services().sessionEngine;
    engine.disconnect(viewerExitReason);
    engine.clearErrorState();
    setShowRemoteViewer(false);
}

void SessionState::openFilesFromViewer()
{
    setShowRemoteViewer(false);
    app_.setSelectedTab(QStringLiteral("files"));
}

void SessionState::changeQuality(const QString& rawPreset)
{
    if (const auto preset = fromRawValue<QualityPreset>(rawPreset.toStdString())) {
        app_.services().sessionEngine->changeQuality(*preset);
    }
}

void SessionState::clearErrorState()
{
    app_.services().sessionEngine->clearErrorState();
}

void SessionState::cancelConnection()
{
    auto& engine = *app_.services().sessionEngine;
    engine.disconnect(cancelledReason);
    engine.clearErrorState();
}

void SessionState::promptPasswordForLastAttempt()
{
    app_.services().sessionEngine->clearErrorState();
    if (lastAttemptedDevice_) {
        app_.ui().setConnectPromptDevice(lastAttemptedDevice_);
    }
}

void SessionState::disconnectSession()
{
    app_.services().sessionEngine->disconnect(userDisconnectedReason);
}

void SessionState::stopControlling()
{
    app_.services().sessionEngine->disconnect(userDisconnectedReason);
    app_.ui().showToast(app_.ui().text("toast.disconnected"));
}

void SessionState::endHostedSession()
{
    app_.services().sessionEngine->disconnect(hostTerminatedReason);
}

void SessionState::emergencyDisconnect()
{
    app_.services().sessionEngine->disconnect(emergencyDisconnectReason);
}

} // namespace zr
