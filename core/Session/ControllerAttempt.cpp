#include "Session/ControllerAttempt.h"

#include <utility>

#include "Network/TransportError.h"

namespace zr {

std::shared_ptr<ControllerAttempt> ControllerAttempt::create(const std::shared_ptr<ControllerAttemptListener>& engine,
    const std::shared_ptr<SessionTransport>& transport, Setup setup, ControllerHandshakeEnvironment environment)
{
    return std::shared_ptr<ControllerAttempt>(
        new ControllerAttempt(engine, transport, std::move(setup), std::move(environment)));
}

ControllerAttempt::ControllerAttempt(const std::shared_ptr<ControllerAttemptListener>& engine,
    const std::shared_ptr<SessionTransport>& transport, Setup setup, ControllerHandshakeEnvironment environment)
    : engine_(engine)
    , transport_(transport)
    , setup_(std::move(setup))
    , handshake_(std::move(environment), *this)
{
}

std::shared_ptr<ControllerAttemptListener> ControllerAttempt::currentEngine() const
{
    auto engine = engine_.lock();
    auto transport = transport_.lock();
    if (!engine || !transport || !engine->isCurrentAttempt(setup_.number, transport.get())) {
        return nullptr;
    }
    return engine;
}

bool ControllerAttempt::takeFallback()
{
    std::lock_guard lock(mutex_);
    return !std::exchange(fellBack_, true);
}

void ControllerAttempt::handleFrame(WireFrameKind kind, const Bytes& payload)
{
    auto engine = currentEngine();
    if (!engine) {
        return;
    }
    if (kind == WireFrameKind::handshakeChallenge || kind == WireFrameKind::handshakeResult) {
        handshake_.handleFrame(kind, payload);
        return;
    }
    // A host that has not accepted this controller yet gets no answers to its pings.
    const auto transport = transport_.lock();
    if (const auto session = transport ? engine->activeSessionOn(transport.get()) : nullptr) {
        session->receiveFrame(kind, payload, handshake_.phase() == ControllerHandshake::Phase::finished);
    }
}

void ControllerAttempt::handleState(ConnectionState state, const std::optional<Error>& error)
{
    auto engine = currentEngine();
    if (!engine) {
        return;
    }
    if (state == ConnectionState::ready) {
        {
            std::lock_guard lock(mutex_);
            ready_ = true;
        }
        engine->scheduleAnswerLimit(shared_from_this(), ControllerHandshake::Phase::helloSent);
        handshake_.sendHello();
        return;
    }
    if (state != ConnectionState::failed) {
        return;
    }
    bool wasReady = false;
    {
        std::lock_guard lock(mutex_);
        wasReady = ready_;
    }
    if (!setup_.fallbackRelayTarget || wasReady) {
        engine->failConnection(error ? error->description() : std::string("Connection failed"));
        return; // the transport closes itself and the close handler runs
    }
    fallBack(engine);
}

void ControllerAttempt::readinessLimitReached()
{
    auto engine = currentEngine();
    if (!engine) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (ready_) {
            return;
        }
    }
    fallBack(engine);
}

void ControllerAttempt::fallBack(const std::shared_ptr<ControllerAttemptListener>& engine)
{
    if (!setup_.fallbackRelayTarget || !takeFallback()) {
        return;
    }
    if (auto transport = transport_.lock()) {
        transport->setOnClose(nullptr); // no "Connection closed" teardown for a direct try
        transport->close();
    }
    engine->connectViaRelay(*setup_.fallbackRelayTarget, setup_.passphrase);
}

void ControllerAttempt::answerLimitReached(ControllerHandshake::Phase phase)
{
    auto engine = currentEngine();
    if (!engine || handshake_.phase() != phase || handshake_.awaitingApproval()) {
        return;
    }
    engine->failConnection("The host did not answer in time");
    if (auto transport = transport_.lock()) {
        transport->close();
    }
}

void ControllerAttempt::handleClose(const std::optional<Error>& error)
{
    if (auto engine = engine_.lock()) {
        engine->controllerConnectionClosed(setup_.number, closedForNotReading(error));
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
    auto engine = currentEngine();
    if (!engine) {
        return;
    }
    engine->failConnection(message);
    if (close) {
        if (auto transport = transport_.lock()) {
            transport->close();
        }
    }
}

void ControllerAttempt::challengeAnswered(const VerifiedHost& host)
{
    if (auto engine = currentEngine()) {
        engine->controllerChallengeAnswered(host);
        if (!host.awaitingApproval) {
            engine->scheduleAnswerLimit(shared_from_this(), ControllerHandshake::Phase::authSent);
        }
    }
}

void ControllerAttempt::refused(const std::optional<std::string>& reason)
{
    if (auto engine = currentEngine()) {
        engine->controllerRefused(reason);
        if (auto transport = transport_.lock()) {
            transport->close();
        }
    }
}

void ControllerAttempt::accepted(
    const std::shared_ptr<SessionCipherProtocol>& cipher, const VerifiedHost& host, const HandshakeResult& result)
{
    if (auto engine = currentEngine()) {
        engine->startControllerSession(shared_from_this(), cipher, host, result);
    }
}

} // namespace zr
