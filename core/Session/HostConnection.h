#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "Models/DeviceModels.h"
#include "Network/SessionTransport.h"
#include "Session/ActiveSession.h"
#include "Session/HandshakeSlots.h"
#include "Session/HostHandshake.h"
#include "Support/Scheduler.h"
#include "Support/ThreadSafety.h"
#include "Support/Uuid.h"

namespace zr {

class HostConnection;

// What an incoming connection asks of the one that accepted it (the session engine).
class HostConnectionListener {
public:
    virtual ~HostConnectionListener() = default;
    // `stalled` when the transport closed because the peer did not read what it was sent.
    virtual void connectionClosed(const std::shared_ptr<HostConnection>& connection, bool stalled) = 0;
    // The admitted controller's session becomes the running one; it takes the connection's
    // frames from now. None when the connection closed meanwhile.
    virtual std::shared_ptr<ActiveSession> acceptHostSession(const std::shared_ptr<SessionTransport>& transport,
        const std::shared_ptr<SessionCipherProtocol>& cipher, const HandshakeHello& hello, ConnectionMode mode,
        bool rememberTrust)
        = 0;
    virtual void awaitApproval(const std::shared_ptr<HostConnection>& connection,
        const IncomingConnectionRequest& request, const ApprovalStanding& standing)
        = 0;
};

// One incoming connection of the host: its transport's frames (the handshake until it is
// admitted, then the session's packets; pings answered on every connection), its close, and the
// request it may have put before the local user. Held by its transport's handlers; holds the
// transport (which its own pending reads keep alive while it is open) and the listener weakly,
// so no cycle outlives the connection.
class HostConnection final : public HostHandshakeOutput, public std::enable_shared_from_this<HostConnection> {
public:
    static std::shared_ptr<HostConnection> create(const std::shared_ptr<HostConnectionListener>& engine,
        const std::shared_ptr<SessionTransport>& transport, ConnectionMode mode, HostHandshakeEnvironment environment);

    void handleFrame(WireFrameKind kind, const Bytes& payload);
    void handleClose(const std::optional<Error>& error);

    HostHandshake& handshake() { return handshake_; }
    std::shared_ptr<SessionTransport> transport() const { return transport_.lock(); }
    // Kept until the connection is admitted, waits for the local user or closes: its place
    // among the handshakes, and the task that ends a handshake not finished in time.
    // `unfinished` runs if the connection closes before its handshake has a verdict.
    void holdHandshakeSlot(std::unique_ptr<HandshakeSlots::Slot> slot, std::shared_ptr<ScheduledTask> deadline,
        std::function<void()> unfinished = {});
    // The request waiting for the local user, once there is one.
    std::optional<Uuid> requestID() const;
    // The session the connection carries once admitted.
    std::shared_ptr<ActiveSession> session() const;

    // HostHandshakeOutput.
    void sendFrame(WireFrameKind kind, Bytes payload, bool closeAfter) override;
    void closeConnection() override;
    void admit(
        const std::shared_ptr<SessionCipherProtocol>& cipher, const HandshakeHello& hello, bool rememberTrust) override;
    void awaitApproval(const IncomingConnectionRequest& request, const ApprovalStanding& standing) override;

private:
    // Answers a ping before admission; closes a peer that leaves its answers unread.
    void answerBeforeAdmission(const std::shared_ptr<SessionTransport>& transport, const Bytes& ping);
    // The peer answered its challenge: its handshake place is no longer given to newcomers.
    void markAnswered();
    // Gives the slot back; a closed connection's deadline is cancelled too.
    void releaseHandshakeSlot(bool closed);

    HostConnection(const std::shared_ptr<HostConnectionListener>& engine,
        const std::shared_ptr<SessionTransport>& transport, ConnectionMode mode, HostHandshakeEnvironment environment);

    std::weak_ptr<HostConnectionListener> engine_;
    std::weak_ptr<SessionTransport> transport_;
    HostHandshake handshake_;

    mutable Mutex mutex_;
    std::optional<Uuid> requestID_ GUARDED_BY(mutex_);
    std::unique_ptr<HandshakeSlots::Slot> slot_ GUARDED_BY(mutex_);
    std::shared_ptr<ScheduledTask> deadline_ GUARDED_BY(mutex_);
    std::function<void()> unfinished_ GUARDED_BY(mutex_);
    bool admitted_ GUARDED_BY(mutex_) = false;
    // Weakly: the engine keeps it while it runs, and the session holds the transport whose
    // handlers hold this connection.
    std::weak_ptr<ActiveSession> session_ GUARDED_BY(mutex_);
};

} // namespace zr
