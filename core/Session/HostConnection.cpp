/*
 * Routes the frames of one incoming connection. Hello and auth frames go to the handshake, pings
 * before admission are answered here, and once admit() has run the other kinds go to the session.
 * The handshake acts back through sendFrame(), closeConnection(), admit() and awaitApproval(),
 * which reach the transport and the listener through weak pointers and do nothing there once these
 * are gone. mutex_ covers the state these paths share and is released before the handshake,
 * transport or listener is called, so they may call back in.
 */
#include "Session/HostConnection.h"

#include <utility>

#include "Network/TransportError.h"

namespace zr {

std::shared_ptr<HostConnection> HostConnection::create(const std::shared_ptr<HostConnectionListener>& engine,
    const std::shared_ptr<SessionTransport>& transport, ConnectionMode mode, HostHandshakeEnvironment environment)
{
    // The constructor is private, so std::make_shared cannot be used. Shared ownership is
    // required: handleClose() and awaitApproval() call shared_from_this().
    return std::shared_ptr<HostConnection>(new HostConnection(engine, transport, mode, std::move(environment)));
}

HostConnection::HostConnection(const std::shared_ptr<HostConnectionListener>& engine,
    const std::shared_ptr<SessionTransport>& transport, ConnectionMode mode, HostHandshakeEnvironment environment)
    : engine_(engine)
    , transport_(transport)
    , handshake_(std::move(environment), *this, mode)
{
}

void HostConnection::holdHandshakeSlot(std::unique_ptr<HandshakeSlots::Slot> slot,
    std::shared_ptr<ScheduledTask> deadline, std::function<void()> unfinished)
{
    MutexLock lock(mutex_);
    slot_ = std::move(slot);
    deadline_ = std::move(deadline);
    unfinished_ = std::move(unfinished);
}

void HostConnection::releaseHandshakeSlot(bool closed)
{
    // Moved into locals declared outside the locked block, so the slot's destructor and cancel()
    // run without mutex_. The moved-from pointers are null, which makes a second release do
    // nothing.
    std::unique_ptr<HandshakeSlots::Slot> slot;
    std::shared_ptr<ScheduledTask> deadline;
    {
        MutexLock lock(mutex_);
        slot = std::move(slot_);
        deadline = std::move(deadline_);
    }
    if (deadline && closed) {
        deadline->cancel();
    }
}

void HostConnection::markAnswered()
{
    MutexLock lock(mutex_);
    if (slot_) {
        slot_->markAnswered();
    }
}

std::optional<Uuid> HostConnection::requestID() const
{
    MutexLock lock(mutex_);
    return requestID_;
}

void HostConnection::handleFrame(WireFrameKind kind, const Bytes& payload)
{
    auto engine = engine_.lock();
    if (!engine) {
        return;
    }
    bool admitted = false;
    std::shared_ptr<ActiveSession> session;
    {
        MutexLock lock(mutex_);
        admitted = admitted_;
        session = session_.lock();
    }
    // Before admission only what a handshake needs may arrive; the listener's transports
    // refuse larger frames before reading them, a relay tunnel's are caught here.
    if (!admitted && payload.size() > HostHandshake::maxHandshakeFrameBytes) {
        closeConnection();
        return;
    }
    if (kind == WireFrameKind::handshakeHello || kind == WireFrameKind::handshakeAuth) {
        if (kind == WireFrameKind::handshakeAuth) {
            markAnswered();
        }
        handshake_.handleFrame(kind, payload);
        return;
    }
    const auto transport = transport_.lock();
    if (!admitted) {
        if (kind == WireFrameKind::ping && transport) {
            answerBeforeAdmission(transport, payload);
        }
        return;
    }
    // Between admit() setting admitted_ and storing session_ there is no session yet, and a frame
    // arriving then is dropped.
    if (session) {
        session->receiveFrame(kind, payload);
    }
}

void HostConnection::answerBeforeAdmission(const std::shared_ptr<SessionTransport>& transport, const Bytes& ping)
{
    // A peer still in its handshake is answered too, but may make this side hold no more than a
    // few of its largest frames unsent: one that floods pings and never reads the pongs is closed.
    constexpr std::uint64_t unreadLimit = 4 * (HostHandshake::maxHandshakeFrameBytes + 5);
    // The limit comes to 4 * (65536 + 5) = 262164 bytes. It is tested before the pong is queued,
    // so the queue can pass it by one pong before the next ping closes the connection.
    if (transport->queuedSendBytes() > unreadLimit) {
        closeConnection();
        return;
    }
    transport->send(WireFrameKind::pong, ping);
}

void HostConnection::handleClose(const std::optional<Error>& error)
{
    std::function<void()> unfinished;
    {
        MutexLock lock(mutex_);
        unfinished = std::move(unfinished_);
    }
    const auto phase = handshake_.phase();
    // These are the two phases without a verdict. A connection that was refused, admitted or
    // waiting for the user does not run the callback.
    if (unfinished && (phase == HostHandshake::Phase::new_ || phase == HostHandshake::Phase::challenged)) {
        unfinished();
    }
    releaseHandshakeSlot(true);
    if (auto engine = engine_.lock()) {
        engine->connectionClosed(shared_from_this(), closedForNotReading(error));
    } else {
        handshake_.withdraw();
    }
}

void HostConnection::sendFrame(WireFrameKind kind, Bytes payload, bool closeAfter)
{
    auto transport = transport_.lock();
    if (!transport) {
        return;
    }
    SendCompletion completion;
    if (closeAfter) {
        // The completion ignores its error, so a failed send closes the transport too. It holds
        // the transport weakly, since the transport is what is handed the completion.
        completion = [weak = transport_](const std::optional<Error>&) {
            if (auto closing = weak.lock()) {
                closing->close();
            }
        };
    }
    transport->send(kind, std::move(payload), std::move(completion));
}

void HostConnection::closeConnection()
{
    if (auto transport = transport_.lock()) {
        transport->close();
    }
}

void HostConnection::admit(
    const std::shared_ptr<SessionCipherProtocol>& cipher, const HandshakeHello& hello, bool rememberTrust)
{
    auto engine = engine_.lock();
    auto transport = transport_.lock();
    if (!engine || !transport) {
        return;
    }
    {
        // Set before the frame limit is raised: the other way round, a large frame could still
        // meet the handshake limit in handleFrame() and close the connection.
        MutexLock lock(mutex_);
        admitted_ = true;
    }
    releaseHandshakeSlot(false);
    transport->setMaxIncomingFrameBytes(SessionTransport::maxFrameBytes);
    auto session = engine->acceptHostSession(transport, cipher, hello, handshake_.mode(), rememberTrust);
    MutexLock lock(mutex_);
    session_ = session;
}

std::shared_ptr<ActiveSession> HostConnection::session() const
{
    MutexLock lock(mutex_);
    return session_.lock();
}

void HostConnection::awaitApproval(const IncomingConnectionRequest& request, const ApprovalStanding& standing)
{
    {
        // Stored before the listener is told, so that it finds requestID() already set during its
        // call.
        MutexLock lock(mutex_);
        requestID_ = request.id;
    }
    // Waiting for the user takes no place among the handshakes: at most one request waits.
    releaseHandshakeSlot(false);
    if (auto engine = engine_.lock()) {
        engine->awaitApproval(shared_from_this(), request, standing);
    }
}

} // namespace zr
