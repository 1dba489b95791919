/*
 * Routes what happens on one transport to the handshake, the session or the owner. When the
 * transport becomes ready the hello goes out; challenge and result frames go to handshake_, which
 * calls back into the output methods here, and once the host accepts, later frames go to the
 * session. A failure or missed limit before readiness moves on to the next address or the relay
 * when there is one. mutex_ is held only to touch ready_, fellBack_ and session_, not during calls
 * to the owner, listener, transport or session.
 */
#include "Session/ControllerAttempt.h"

#include <utility>

#include "Network/TransportError.h"

namespace zr {

std::shared_ptr<ControllerAttempt> ControllerAttempt::create(const std::shared_ptr<ControllerAttemptListener>& listener,
    const std::shared_ptr<ControllerSessionOwner>& owner, const std::shared_ptr<SessionTransport>& transport,
    Setup setup, ControllerHandshakeEnvironment environment)
{
    return std::shared_ptr<ControllerAttempt>(
        new ControllerAttempt(listener, owner, transport, std::move(setup), std::move(environment)));
}

// handshake_ receives *this before mutex_ and the fields after it are constructed, so its
// constructor must not call back into the attempt.
ControllerAttempt::ControllerAttempt(const std::shared_ptr<ControllerAttemptListener>& listener,
    const std::shared_ptr<ControllerSessionOwner>& owner, const std::shared_ptr<SessionTransport>& transport,
    Setup setup, ControllerHandshakeEnvironment environment)
    : listener_(listener)
    , owner_(owner)
    , transport_(transport)
    , setup_(std::move(setup))
    , handshake_(std::move(environment), *this)
{
}

// Null when the owner or transport is gone, or when the owner no longer counts this number and
// transport as current. It is asked anew for each event, because a newer attempt can take over
// between two of them.
std::shared_ptr<ControllerSessionOwner> ControllerAttempt::currentOwner() const
{
    auto owner = owner_.lock();
    auto transport = transport_.lock();
    if (!owner || !transport || !owner->isCurrentAttempt(setup_.number, transport.get())) {
        return nullptr;
    }
    return owner;
}

bool ControllerAttempt::takeFallback()
{
    // exchange returns the old value: the first caller gets true, later ones false, so a failure
    // and a missed readiness limit cannot both start a next attempt.
    MutexLock lock(mutex_);
    return !std::exchange(fellBack_, true);
}

void ControllerAttempt::handleFrame(WireFrameKind kind, const Bytes& payload)
{
    if (!currentOwner()) {
        return;
    }
    if (kind == WireFrameKind::handshakeChallenge || kind == WireFrameKind::handshakeResult) {
        handshake_.handleFrame(kind, payload);
        return;
    }
    const auto transport = transport_.lock();
    // Until the handshake has finished, any other frame is dropped, except that a ping gets its
    // own payload back as a pong.
    if (handshake_.phase() != ControllerHandshake::Phase::finished) {
        // Pings are answered during the handshake too.
        if (kind == WireFrameKind::ping && transport) {
            transport->send(WireFrameKind::pong, payload);
        }
        return;
    }
    std::shared_ptr<ActiveSession> session;
    {
        MutexLock lock(mutex_);
        session = session_.lock();
    }
    if (session) {
        session->receiveFrame(kind, payload);
    }
}

void ControllerAttempt::handleState(ConnectionState state, const std::optional<Error>& error)
{
    auto owner = currentOwner();
    auto listener = listener_.lock();
    if (!owner || !listener) {
        return;
    }
    if (state == ConnectionState::ready) {
        {
            MutexLock lock(mutex_);
            ready_ = true;
        }
        listener->scheduleAnswerLimit(shared_from_this(), ControllerHandshake::Phase::helloSent);
        handshake_.sendHello();
        return;
    }
    if (state != ConnectionState::failed) {
        return;
    }
    bool wasReady = false;
    {
        MutexLock lock(mutex_);
        wasReady = ready_;
    }
    // Once the connection was ready, or when there is nowhere else to go, the failure is reported
    // instead of leading to another attempt.
    if (!setup_.fallsBack() || wasReady) {
        owner->failConnection(error ? error->description() : std::string("Connection failed"));
        return; // the transport closes itself and the close handler runs
    }
    fallBack();
}

void ControllerAttempt::readinessLimitReached()
{
    if (!currentOwner()) {
        return;
    }
    {
        MutexLock lock(mutex_);
        if (ready_) {
            return;
        }
    }
    fallBack();
}

void ControllerAttempt::fallBack()
{
    const auto listener = listener_.lock();
    // takeFallback comes last, so the single claim is not used up when there is no listener or no
    // other target.
    if (!listener || !setup_.fallsBack() || !takeFallback()) {
        return;
    }
    if (auto transport = transport_.lock()) {
        transport->setOnClose(nullptr); // no "Connection closed" teardown for a direct try
        transport->close();
    }
    if (!setup_.fallbackHosts.empty()) {
        // Each step hands on a shorter list: with {B, C} the next attempt goes to B with {C}, then
        // to C with an empty list, and after that to the relay if a target is set.
        const std::vector<std::string> rest(setup_.fallbackHosts.begin() + 1, setup_.fallbackHosts.end());
        listener->connectDirect(
            setup_.fallbackHosts.front(), setup_.port, setup_.passphrase, setup_.fallbackRelayTarget, rest);
        return;
    }
    // With no addresses left, fallsBack() above was true only because the relay target has a
    // value.
    listener->connectViaRelay(*setup_.fallbackRelayTarget, setup_.passphrase);
}

void ControllerAttempt::answerLimitReached(ControllerHandshake::Phase phase)
{
    auto owner = currentOwner();
    // The limit is not cancelled when the host answers; it is ignored if the phase has moved on. A
    // limit set for helloSent does nothing once the phase is authSent.
    if (!owner || handshake_.phase() != phase || handshake_.awaitingApproval()) {
        return;
    }
    owner->failConnection("The host did not answer in time");
    if (auto transport = transport_.lock()) {
        transport->close();
    }
}

void ControllerAttempt::handleClose(const std::optional<Error>& error)
{
    // The current-attempt check is left out here; the number goes along so the owner can tell
    // which attempt closed.
    if (auto owner = owner_.lock()) {
        owner->controllerConnectionClosed(setup_.number, closedForNotReading(error));
    }
}

void ControllerAttempt::sendFrame(WireFrameKind kind, Bytes payload)
{
    if (auto transport = transport_.lock()) {
        transport->send(kind, std::move(payload));
    }
}

void ControllerAttempt::fail(const std::string& message, bool close)
{
    auto owner = currentOwner();
    if (!owner) {
        return;
    }
    owner->failConnection(message);
    if (close) {
        if (auto transport = transport_.lock()) {
            transport->close();
        }
    }
}

void ControllerAttempt::challengeAnswered(const VerifiedHost& host)
{
    if (auto owner = currentOwner()) {
        owner->controllerChallengeAnswered(host);
        const auto listener = listener_.lock();
        // Waiting for the host's user has no answer limit, as a person may take longer than a
        // machine.
        if (listener && !host.awaitingApproval) {
            listener->scheduleAnswerLimit(shared_from_this(), ControllerHandshake::Phase::authSent);
        }
    }
}

void ControllerAttempt::refused(const std::optional<std::string>& reason)
{
    if (auto owner = currentOwner()) {
        owner->controllerRefused(reason);
        if (auto transport = transport_.lock()) {
            transport->close();
        }
    }
}

void ControllerAttempt::accepted(
    const std::shared_ptr<SessionCipherProtocol>& cipher, const VerifiedHost& host, const HandshakeResult& result)
{
    const auto listener = listener_.lock();
    if (!listener || !currentOwner()) {
        return;
    }
    auto session = listener->startControllerSession(shared_from_this(), cipher, host, result);
    MutexLock lock(mutex_);
    session_ = std::move(session);
}

} // namespace zr
