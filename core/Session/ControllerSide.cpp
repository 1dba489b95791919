/*
 * Steers the controller's connection through its attempts, its running session and its
 * reconnections. The connector reports each step of an attempt here, an accepted attempt becomes
 * the running session, and a drop or a new network path leads to a timer that asks the connector
 * for another attempt. The state itself belongs to the owner that slot() returns and is touched
 * only inside the callbacks passed to it; connections to close and tasks to cancel are carried out
 * of the callback and dealt with afterwards. Attempts are numbered, so a close, a timer or a
 * tunnel that comes late can be told from the current one.
 */
#include "Session/ControllerSide.h"

#include <chrono>
#include <utility>

#include "Support/Base64.h"
#include "Support/Log.h"
#include "Support/Uuid.h"

namespace zr {

namespace {

using Severity = SecurityAuditEvent::Severity;
using Phase = ControllerLife::Phase;

const Log controllerSideLog("session.controller");

} // namespace

std::shared_ptr<ControllerSide> ControllerSide::create(Environment environment)
{
    std::shared_ptr<ControllerSide> side(new ControllerSide(std::move(environment)));
    // Filled in after construction, because a weak pointer to this object needs the shared one to
    // exist, and before the connector is created from the same settings. It is weak because this
    // object holds the connector: a strong link back would keep both alive for good.
    side->environment_.connector.owner = std::weak_ptr<ControllerSessionOwner>(side);
    side->connector_ = ControllerConnector::create(side->environment_.connector);
    return side;
}

ControllerSide::ControllerSide(Environment environment) : environment_(std::move(environment))
{
}

void ControllerSide::onMain(Task task)
{
    // The task runs only if this object still exists by then, and the locked pointer keeps it
    // alive until the task is done. What else the task uses it has to capture itself, as the
    // callers do with the analytics.
    environment_.mainQueue->post([weak = weak_from_this(), task = std::move(task)] {
        if (const auto self = weak.lock()) {
            task();
        }
    });
}

// --- Connecting.

void ControllerSide::connect(const std::string& targetInput, const std::optional<std::string>& directHost,
    std::optional<std::uint16_t> directPort, const std::optional<std::string>& unattendedPassphrase)
{
    const auto owner = slot();
    if (!owner) {
        return;
    }
    bool sessionRunning = false;
    // Clears the tries and an earlier end on purpose, so a drop of the new connection can be
    // followed by a reconnection again. The running session is only noted here; it is not ended
    // until the target has proved valid.
    owner->changeUnshown([&](ControllerLife& life, SessionShown&, RunningSession& running) {
        life.startOver();
        sessionRunning = running.session != nullptr;
    });
    const auto target = connector_->resolve(targetInput, directHost, directPort, unattendedPassphrase);
    if (!target) {
        // An invalid target only shows an error: a running session goes on, and a reconnection
        // that waits is not cancelled.
        owner->change([text = environment_.translate("err.invalid_id")](
                          ControllerLife&, SessionShown& shown, RunningSession&) { shown.error = text; });
        return;
    }
    if (sessionRunning) {
        // One session at a time, in either role: the running one ends through the teardown
        // before this one starts, and its peer is told why, so that neither side reconnects it.
        owner->endTellingPeer("Connecting to another device");
    }
    // A reconnection still waiting gives way to this connect, for good.
    setPendingReconnection(nullptr);
    connector_->connect(*target, unattendedPassphrase);
}

// Begins no number. An attempt that comes without a relay number gets its own in installAttempt(),
// once its transport exists.
void ControllerSide::directAttemptStarting(const std::string& host, std::uint16_t port)
{
    onMain([analytics = environment_.analytics] { analytics->trackConnectionAttempt(); });
    if (const auto owner = slot()) {
        owner->change([&](ControllerLife& life, SessionShown& shown, RunningSession&) {
            life.attemptStarts(false);
            shown.error.reset();
            shown.sas.clear();
            shown.status = {ConnectionStatusCode::connectingDirect, {host, std::to_string(port)}};
        });
    }
}

// A relay attempt is numbered before it has a transport, so that the later tunnel steps, and a
// failure among them, can be matched to it. A return of 0 means there was no owner and no attempt
// began; real numbers start at 1.
std::uint64_t ControllerSide::relayAttemptStarting()
{
    const auto owner = slot();
    if (!owner) {
        return 0;
    }
    std::uint64_t number = 0;
    std::shared_ptr<SessionTransport> replaced;
    const std::string relayHost = environment_.connector.settings->relayHost.get();
    onMain([analytics = environment_.analytics] { analytics->trackConnectionAttempt(); });
    owner->change([&](ControllerLife& life, SessionShown& shown, RunningSession&) {
        // The tries made decide how the attempt looks: with 2 made it shows as reconnecting with
        // that count, with 0 as connecting through the relay host.
        const int attempts = life.reconnectAttempts();
        number = life.begin();
        life.attemptStarts(attempts > 0);
        // The attempt this one replaces is not left open while the tunnel is sought.
        replaced = life.holdAttempt(nullptr);
        shown.error.reset();
        shown.sas.clear();
        shown.status = attempts > 0 ? ReconnectPolicy::reconnectingStatus(attempts)
                                    : ConnectionStatus{ConnectionStatusCode::connectingRelay, {relayHost}};
    });
    if (replaced) {
        // Closed after the state change, because a close can come back through
        // controllerConnectionClosed(), which reads the same state. By then a newer number is
        // current, so that report ends nothing.
        replaced->close();
    }
    return number;
}

void ControllerSide::relayTunnelOpening()
{
    if (const auto owner = slot()) {
        owner->change([](ControllerLife&, SessionShown& shown, RunningSession&) {
            shown.status = {ConnectionStatusCode::openingTunnel, {}};
        });
    }
}

void ControllerSide::relayAttemptFailed(std::uint64_t number, const Error& error)
{
    const auto owner = slot();
    if (!owner) {
        return;
    }
    // No connection is left to close, so nothing else would bring the next try: a relay attempt
    // that brings back this side's session (after a wake, a new network path or a drop) is
    // retried here, as a failed try of a reconnection is.
    ReconnectPolicy::Situation situation;
    owner->inspect([&](const ControllerLife& life, const SessionShown& shown, const RunningSession&) {
        situation = life.situation(shown.role == SessionRole::controller, false);
    });
    // situation() was given false in its place above; the setting is read here, outside the
    // owner's callback, and must be filled in before the policy is asked.
    situation.autoReconnect = environment_.connector.settings->autoReconnect.get();
    if (ReconnectPolicy::anotherTryFollows(situation)) {
        controllerSideLog.warning("relay attempt ", number, " failed (", error.description(), "); trying again");
        owner->endSession({"Retrying relay: " + error.description(), SessionEnd::Then::reconnect, number});
    } else {
        controllerSideLog.warning("relay attempt ", number, " failed: ", error.description());
        // Reached when the policy grants no further try, for example on a first connect that is
        // not part of a reconnection.
        failConnection(error.description());
    }
}

// --- The attempts.

bool ControllerSide::isCurrentNumber(std::uint64_t number) const
{
    bool current = false;
    if (const auto owner = slot()) {
        owner->inspect([&](const ControllerLife& life, const SessionShown&, const RunningSession&) {
            current = life.isCurrent(number);
        });
    }
    return current;
}

// Stricter than isCurrentNumber() in one way and looser in another: the transport has to match
// too, but a number whose end was already claimed still counts. The transport is looked for in two
// places because startControllerSession() empties the held attempt and the running session has it
// from then on.
bool ControllerSide::isCurrentAttempt(std::uint64_t number, const SessionTransport* transport) const
{
    bool current = false;
    if (const auto owner = slot()) {
        owner->inspect([&](const ControllerLife& life, const SessionShown&, const RunningSession& running) {
            current = life.number() == number
                && (life.attempt().get() == transport
                    || (running.session && running.session->transport().get() == transport));
        });
    }
    return current;
}

// Makes the transport the held attempt and returns its number, or 0 when it was not taken. For
// example, a relay attempt began as 7 and another one took 8 while the tunnel was joined: 7 is no
// longer current, so the number stays 0 and the transport is closed. Without a relay number a new
// one begins here, which makes the earlier attempt outdated.
std::uint64_t ControllerSide::installAttempt(
    const std::shared_ptr<SessionTransport>& transport, std::optional<std::uint64_t> relayNumber)
{
    std::shared_ptr<SessionTransport> previous;
    std::uint64_t number = 0;
    if (const auto owner = slot()) {
        owner->changeUnshown([&](ControllerLife& life, SessionShown&, RunningSession&) {
            if (!relayNumber || life.isCurrent(*relayNumber)) {
                number = relayNumber ? *relayNumber : life.begin();
                previous = life.holdAttempt(transport);
            }
        });
    }
    if (number == 0) {
        transport->close(); // superseded while the tunnel was being joined
        return 0;
    }
    // Installing the same transport a second time must not close it.
    if (previous && previous != transport) {
        previous->close(); // a replaced connection is not left open
    }
    return number;
}

void ControllerSide::failConnection(const std::string& message)
{
    const auto owner = slot();
    if (!owner) {
        return;
    }
    // A failed try of an automatic reconnection is not the end, nor is a running session that
    // fails (a reset, say): the close that follows brings the next try, so the state stays
    // "reconnecting" (with its way out, Cancel) instead of flashing a failure.
    const bool autoReconnect = environment_.connector.settings->autoReconnect.get();
    onMain([analytics = environment_.analytics] { analytics->trackConnectionFailure(); });
    owner->change([&](ControllerLife& life, SessionShown& shown, RunningSession&) {
        // Worked out inside the callback, so that the role, the tries and an end on purpose belong
        // to the same moment as the phase they decide on.
        const bool anotherTryFollows
            = ReconnectPolicy::anotherTryFollows(life.situation(shown.role == SessionRole::controller, autoReconnect));
        life.attemptFailed(anotherTryFollows);
        // The error text is shown in either case; only the status waits until the failure is
        // final.
        shown.error = message;
        if (!anotherTryFollows) {
            shown.status = {ConnectionStatusCode::failed, {message}};
        }
    });
}

void ControllerSide::controllerChallengeAnswered(const VerifiedHost& host)
{
    if (const auto owner = slot()) {
        owner->change([&](ControllerLife& life, SessionShown& shown, RunningSession&) {
            // The phase and the status follow the same flag, so both say whether the host user is
            // being waited for. The SAS code is shown in either case, but becomes part of the
            // status only during that wait.
            life.challengeAnswered(host.awaitingApproval);
            shown.peerID = host.deviceID;
            shown.peerName = host.deviceName;
            shown.sas = host.sasCode;
            shown.status = host.awaitingApproval
                ? ConnectionStatus{ConnectionStatusCode::awaitingApproval, {host.deviceName, host.sasCode}}
                : ConnectionStatus{ConnectionStatusCode::authenticating, {host.deviceName}};
        });
    }
}

void ControllerSide::controllerRefused(const std::optional<std::string>& reason)
{
    if (const auto owner = slot()) {
        // Marked first, since failConnection() builds its situation from this mark when it decides
        // whether another try follows.
        owner->changeUnshown([](ControllerLife& life, SessionShown&, RunningSession&) { life.endOnPurpose(); });
    }
    failConnection(reason.value_or(environment_.translate("err.auth_failed")));
}

void ControllerSide::controllerConnectionClosed(std::uint64_t number, bool stalled)
{
    const auto owner = slot();
    if (!owner) {
        return;
    }
    bool current = false;
    owner->inspect([&](const ControllerLife& life, const SessionShown&, const RunningSession& running) {
        // The latest number alone is not enough: with neither an attempt held nor a session
        // running there is nothing left to end.
        current = life.number() == number && (life.attempt() || running.session);
    });
    if (current) { // not a replaced attempt's close
        owner->endDropped(stalled ? std::string(ActiveSession::stalledReason) : "Connection closed", number);
    }
}

// --- The session the attempt becomes.

std::shared_ptr<ActiveSession> ControllerSide::startControllerSession(const ControllerSessionStart& start)
{
    // Builds the session first and installs it only if its attempt is still the held one. A null
    // return tells the caller that the attempt was replaced meanwhile, or that there is no owner.
    const auto owner = slot();
    if (!owner) {
        return nullptr;
    }
    const VerifiedHost& host = start.host;
    const SessionRecord record = startedSessionRecord(host.deviceID, host.deviceName,
        SessionRecord::SessionDirection::outgoing, start.mode, environment_.clock->now());
    const auto sessionEnvironment = owner->sessionEnvironment();
    auto session = ActiveSession::create(ActiveSession::Side::controller, start.transport, sessionEnvironment);
    // Sealing starts before the session is installed, so whoever finds it as the running session
    // can already send through its cipher.
    session->startSealing(start.cipher);
    auto aliveMarks = owner->markSessionAlive();
    std::shared_ptr<ScheduledTask> replacedMarks;
    bool current = false;
    owner->changeUnshown([&](ControllerLife& life, SessionShown& shown, RunningSession& running) {
        // Checked again under the owner's lock, because another attempt may have taken over while
        // the session was built. Comparing the transport also stops a second start of the same
        // attempt, since the first one empties the held attempt.
        if (life.number() != start.number || life.attempt() != start.transport) {
            return;
        }
        current = true;
        // The session has the transport now. Left here, it would be handed to the next attempt as
        // the connection it replaces.
        life.holdAttempt(nullptr);
        life.sessionStarts();
        replacedMarks = running.start(session, record, aliveMarks);
        shown.role = SessionRole::controller;
        shown.peerID = host.deviceID;
        shown.peerName = host.deviceName;
        shown.status = {ConnectionStatusCode::connected, {}};
        shown.telemetry.sasCode = host.sasCode;
        shown.telemetry.mode = start.mode;
        shown.telemetry.encrypted = true;
        // The escape is the multiplication sign: a width of 1920 and a height of 1080 give
        // "1920×1080".
        shown.telemetry.resolution
            = std::to_string(start.result.screenWidth) + "\u00d7" + std::to_string(start.result.screenHeight);
    });
    if (!current) {
        // The new session never became the running one, so its own marks and the session are
        // undone here and the state stays as the newer attempt left it.
        aliveMarks->cancel();
        session->end();
        return nullptr;
    }
    if (replacedMarks) {
        // These marks belong to whatever ran before; the new session's own were handed over in
        // start().
        replacedMarks->cancel();
    }
    RemoteDevice device;
    device.id = host.deviceID;
    device.name = host.deviceName;
    // As the host's challenge announced it (empty, unknown, when it said nothing); no message
    // carries its architecture.
    device.osVersion = host.osVersion;
    device.architecture = std::string();
    device.status = DeviceStatus::connected;
    device.lastSeen = environment_.clock->now();
    // Encoded as hostIdentityFails() encodes a host's key, so a saved key and an announced one can
    // be compared as text.
    device.publicKeyBase64 = base64::encode(host.identityPublicKey);
    device.directHost = start.directHost;
    device.directPort = start.directPort;
    // The record and the device are copied into the task, because it runs later on the main queue,
    // when this call has returned.
    onMain([analytics = environment_.analytics, store = environment_.connector.deviceStore, record, device] {
        analytics->trackConnectionSuccess();
        store->recordSession(record);
        store->upsertDevice(device);
    });
    environment_.connector.auditLogger->log(
        Severity::info, "session", "Connected to host (SAS " + host.sasCode + ")", host.deviceID);
    if (const auto clipboard = sessionEnvironment.clipboard.lock(); clipboard && sessionEnvironment.clipboardSyncOn()) {
        clipboard->start();
    }
    session->startPing();
    scheduleKeyframeCheck();
    // Shown once its timers are set, so whoever sees "connected" can count on their times.
    owner->publish();
    return session;
}

void ControllerSide::scheduleKeyframeCheck()
{
    // A single look after the delay, not a repeated one. It is not bound to the session that
    // scheduled it: if another one runs by then, that one is asked whether it has a picture.
    environment_.connector.scheduler->schedule(
        keyframeCheckDelay, environment_.connector.queue, [weak = weak_from_this()] {
            const auto self = weak.lock();
            const auto owner = self ? self->slot() : nullptr;
            if (!owner) {
                return;
            }
            bool connected = false;
            std::shared_ptr<ActiveSession> current;
            owner->inspect([&](const ControllerLife& life, const SessionShown&, const RunningSession& running) {
                connected = life.isConnected();
                current = running.session;
            });
            if (connected && (!current || !current->hasDecodedPicture())) {
                owner->sendEncrypted(SessionPayloadKind::keyframeRequest, Bytes{1});
            }
        });
}

// --- Reconnection.

void ControllerSide::setPendingReconnection(std::shared_ptr<ScheduledTask> task)
{
    // Passing null only clears what waits. The swap is made under the owner's lock and the cancel
    // after it, so two callers at once are handed different tasks to cancel.
    std::shared_ptr<ScheduledTask> previous;
    if (const auto owner = slot()) {
        owner->changeUnshown([&](ControllerLife& life, SessionShown&, RunningSession&) {
            previous = life.replacePendingReconnection(std::move(task));
        });
    }
    if (previous) {
        previous->cancel();
    }
}

void ControllerSide::scheduleReconnection(const std::string& reason, std::uint64_t number)
{
    const auto owner = slot();
    if (!owner) {
        return;
    }
    std::optional<int> attempt;
    // nextTry() counts the try and moves the phase to waiting, or to failed when none is left. The
    // texts for giving up are set in the same step, so phase and status never disagree.
    owner->changeUnshown([&](ControllerLife& life, SessionShown& shown, RunningSession&) {
        attempt = life.nextTry();
        if (!attempt) {
            shown.status = ReconnectPolicy::gaveUpStatus();
            shown.error = reason;
            shown.sas.clear();
            shown.telemetry = {};
        }
    });
    if (!attempt) {
        controllerSideLog.info("no further reconnection after ", ReconnectPolicy::maxAttempts, " tries");
        // The state was changed without being shown, so giving up has to be published before
        // leaving.
        owner->publish();
        return;
    }
    controllerSideLog.info("reconnection try ", *attempt, " of ", ReconnectPolicy::maxAttempts, " in ",
        std::chrono::duration_cast<std::chrono::milliseconds>(ReconnectPolicy::delayFor(*attempt)).count(), " ms");
    // Set before it is shown, so whoever sees "reconnecting" can count on its delay.
    setPendingReconnection(environment_.connector.scheduler->schedule(
        ReconnectPolicy::delayFor(*attempt), environment_.connector.queue, [weak = weak_from_this(), number] {
            const auto self = weak.lock();
            const auto later = self ? self->slot() : nullptr;
            if (!later) {
                return;
            }
            // The number stands still while the try waits. For example, session 4 dropped and an
            // attempt then began as 5: the timer still carries 4, finds 5 and does nothing.
            bool superseded = false;
            later->inspect([&](const ControllerLife& life, const SessionShown&, const RunningSession&) {
                // A newer connect, or the user's end, supersedes this reconnection.
                superseded = life.endedOnPurpose() || life.number() != number;
            });
            if (!superseded) {
                self->connector_->reconnect();
            }
        }));
    onMain([analytics = environment_.analytics] { analytics->trackReconnect(); });
    owner->change([&](ControllerLife&, SessionShown& shown, RunningSession&) {
        shown.status = ReconnectPolicy::reconnectingStatus(*attempt);
    });
}

void ControllerSide::networkPathChanged(const NetworkPath& path)
{
    const std::string signature = path.signature();
    // The first path only sets the mark to compare with. A change to a path that is not satisfied
    // is remembered but brings nothing back; the next satisfied path is compared with that one, so
    // returning to the earlier network after an outage with a different signature counts as a
    // switch.
    const bool switched
        = lastPathSignature_ && *lastPathSignature_ != signature && path.status == NetworkPathStatus::satisfied;
    lastPathSignature_ = signature;
    if (switched) {
        comeBackAfter(ReconnectPolicy::networkChangeDelay);
    }
}

void ControllerSide::comeBackAfter(Duration delay)
{
    // Posted to the connector's queue, where the timers of this class run too. Nothing is brought
    // back without a remembered target or with automatic reconnection switched off.
    environment_.connector.queue->post([weak = weak_from_this(), delay] {
        const auto self = weak.lock();
        const auto owner = self ? self->slot() : nullptr;
        if (!owner || !self->environment_.connector.settings->autoReconnect.get()
            || !self->connector_->hasRememberedTarget()) {
            return;
        }
        bool underWay = false;
        std::shared_ptr<ActiveSession> session;
        owner->changeUnshown([&](ControllerLife& life, SessionShown& shown, RunningSession& running) {
            // The controller role is set only when its session starts, so a first attempt may not
            // have it yet; being under way counts for it instead. A session in another role that
            // is simply connected is left alone.
            if (life.endedOnPurpose() || (shown.role != SessionRole::controller && !life.isUnderWay())) {
                return;
            }
            underWay = true;
            life.waitForNetwork();
            session = running.session;
        });
        if (!underWay) {
            return;
        }
        if (session) {
            session->stopPing();
        }
        // The connection the wake or the new path left behind ends here, once.
        owner->endSession({"Network changed", SessionEnd::Then::reconnectNow});
        if (self->environment_.connector.settings->relayEnabled.get()) {
            // Started before the pause, so its control channel can use the delay to come up before
            // a relay attempt waits for it.
            self->environment_.connector.relayClient->start();
        }
        // Set before it is shown, so whoever sees "reconnecting" can count on its delay.
        self->setPendingReconnection(
            self->environment_.connector.scheduler->schedule(delay, self->environment_.connector.queue, [weak] {
                const auto later = weak.lock();
                const auto laterOwner = later ? later->slot() : nullptr;
                if (!laterOwner) {
                    return;
                }
                // The number is not compared here as it is in scheduleReconnection(). A newer
                // connect cancels this task through setPendingReconnection(), which leaves an end
                // on purpose to look for.
                bool onPurpose = false;
                laterOwner->inspect([&](const ControllerLife& life, const SessionShown&, const RunningSession&) {
                    onPurpose = life.endedOnPurpose();
                });
                if (!onPurpose) {
                    later->reconnectNow();
                }
            }));
        owner->change([](ControllerLife&, SessionShown& shown, RunningSession&) {
            shown.status = {ConnectionStatusCode::networkRestored, {}};
        });
    });
}

void ControllerSide::reconnectNow()
{
    const auto owner = slot();
    if (!owner) {
        return;
    }
    // This also wipes an end on purpose, so a caller that has to respect one must check it first,
    // as the timer in comeBackAfter() does.
    owner->changeUnshown([](ControllerLife& life, SessionShown&, RunningSession&) { life.startOver(); });
    // Ended before the new attempt begins: this end names no number, so in the other order it
    // could fall on the attempt just started.
    owner->endSession({"Reconnecting", SessionEnd::Then::reconnectNow});
    connector_->reconnect();
}

} // namespace zr
