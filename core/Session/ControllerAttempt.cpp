#include "Session/ControllerAttempt.h"

#include <utility>

#include "Network/TransportError.h"

namespace zr {

std::shared_ptr<ControllerAttempt> ControllerAttempt::create(const std::shared_ptr<ControllerAttemptListener>& listener,
    const std::shared_ptr<SessionTransport>& transport, Setup setup, ControllerHandshakeEnvironment environment)
{
    return std::shared_ptr<ControllerAttempt>(
        new ControllerAttempt(listener, transport, std::move(setup), std::move(environment)));
}

ControllerAttempt::ControllerAttempt(const std::shared_ptr<ControllerAttemptListener>& listener,
    const std::shared_ptr<SessionTransport>& transport, Setup setup, ControllerHandshakeEnvironment environment)
    : listener_(listener)
    , transport_(transport)
    , setup_(std::move(setup))
    , handshake_(std::move(environment), *this)
{
}

std::shared_ptr<ControllerAttemptListener> ControllerAttempt::currentListener() const
{
    auto listener = listener_.lock();
    auto transport = transport_.lock();
    if (!listener || !transport || !listener->isCurrentAttempt(setup_.number, transport.get())) {
        return nullptr;
    }
    return listener;
}

bool ControllerAttempt::takeFallback()
{
    MutexLock lock(mutex_);
    return !std::exchange(fellBack_, true);
}

void ControllerAttempt::handleFrame(WireFrameKind kind, const Bytes& payload)
{
    auto listener = currentListener();
    if (!listener) {
        return;
    }
    if (kind == WireFrameKind::handshakeChallenge || kind == WireFrameKind::handshakeResult) {
        handshake_.handleFrame(kind, payload);
        return;
    }
    const auto transport = transport_.lock();
    if (handshake_.phase() != ControllerHandshake::Phase::finished) {
        // Pings are answered during the handshake too.
        if (kind == WireFrameKind::ping && transport) {
            transport->send(WireFrameKind::pong, payload);
        }
        return;
    }
    if (const auto session = transport ? listener->activeSessionOn(transport.get()) : nullptr) {
        session->receiveFrame(kind, payload);
    }
}

void ControllerAttempt::handleState(ConnectionState state, const std::optional<Error>& error)
{
    auto listener = currentListener();
    if (!listener) {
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
    if (!setup_.fallsBack() || wasReady) {
        listener->failConnection(error ? error->description() : std::string("Connection failed"));
        return; // the transport closes itself and the close handler runs
    }
    fallBack(listener);
}

void ControllerAttempt::readinessLimitReached()
{
    auto listener = currentListener();
    if (!listener) {
        return;
    }
    {
        MutexLock lock(mutex_);
        if (ready_) {
            return;
        }
    }
    fallBack(listener);
}

void ControllerAttempt::fallBack(const std::shared_ptr<ControllerAttemptListener>& listener)
{
    if (!setup_.fallsBack() || !takeFallback()) {
        return;
    }
    if (auto transport = transport_.lock()) {
        transport->setOnClose(nullptr); // no "Connection closed" teardown for a direct try
        transport->close();
    }
    if (!setup_.fallbackHosts.empty()) {
        const std::vector<std::string> rest(setup_.fallbackHosts.begin() + 1, setup_.fallbackHosts.end());
        listener->connectDirect(
            setup_.fallbackHosts.front(), setup_.port, setup_.passphrase, setup_.fallbackRelayTarget, rest);
        return;
    }
    listener->connectViaRelay(*setup_.fallbackRelayTarget, setup_.passphrase);
}

void ControllerAttempt::answerLimitReached(ControllerHandshake::Phase phase)
{
    auto listener = currentListener();
    if (!listener || handshake_.phase() != phase || handshake_.awaitingApproval()) {
        return;
    }
    listener->failConnection("The host did not answer in time");
    if (auto transport = transport_.lock()) {
        transport->close();
    }
}

void ControllerAttempt::handleClose(const std::optional<Error>& error)
{
    if (auto listener = listener_.lock()) {
        listener->controllerConnectionClosed(setup_.number, closedForNotReading(error));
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
    auto listener = currentListener();
    if (!listener) {
        return;
    }
    listener->failConnection(message);
    if (close) {
        if (auto transport = transport_.lock()) {
            transport->close();
        }
    }
}

void ControllerAttempt::challengeAnswered(const VerifiedHost& host)
{
    if (auto listener = currentListener()) {
        listener->controllerChallengeAnswered(host);
        if (!host.awaitingApproval) {
            listener->scheduleAnswerLimit(shared_from_this(), ControllerHandshake::Phase::authSent);
        }
    }
}

void ControllerAttempt::refused(const std::optional<std::string>& reason)
{
    if (auto listener = currentListener()) {
        listener->controllerRefused(reason);
        if (auto transport = transport_.lock()) {
            transport->close();
        }
    }
}

void ControllerAttempt::accepted(
    const std::shared_ptr<SessionCipherProtocol>& cipher, const VerifiedHost& host, const HandshakeResult& result)
{
    if (auto listener = currentListener()) {
        listener->startControllerSession(shared_from_this(), cipher, host, result);
    }
}

} // namespace zr
