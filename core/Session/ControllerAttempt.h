#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Models/DeviceModels.h"
#include "Network/FrameTransport.h"
#include "Network/SessionTransport.h"
#include "Session/ActiveSession.h"
#include "Session/ControllerHandshake.h"
#include "Support/ThreadSafety.h"

namespace zr {

class ControllerAttempt;

// What a controller's session starts with once the host accepted its attempt.
struct ControllerSessionStart {
    std::uint64_t number = 0;
    std::shared_ptr<SessionTransport> transport;
    ConnectionMode mode = ConnectionMode::directLAN;
    std::shared_ptr<SessionCipherProtocol> cipher;
    VerifiedHost host;
    HandshakeResult result;
    // The address connected to, as remembered for reconnecting; the saved device keeps it.
    std::optional<std::string> directHost;
    std::optional<std::uint16_t> directPort;
};

// What the controller's connector and its attempts ask of the session's owner (the session
// engine), which numbers the attempts and sessions, holds the running one, keeps the
// controller's life and what it shows, and tears down.
class ControllerSessionOwner {
public:
    virtual ~ControllerSessionOwner() = default;
    // A direct attempt to `host`:`port` starts.
    virtual void directAttemptStarting(const std::string& host, std::uint16_t port) = 0;
    // A relay attempt starts; it is numbered from now, and the attempt it replaces ends.
    virtual std::uint64_t relayAttemptStarting() = 0;
    virtual void relayTunnelOpening() = 0;
    // The attempt's connection becomes the current one, replacing any other; returns its
    // number, or 0 (its transport closed) when the relay attempt `relayNumber` was superseded
    // while its tunnel was joined.
    virtual std::uint64_t installAttempt(
        const std::shared_ptr<SessionTransport>& transport, std::optional<std::uint64_t> relayNumber)
        = 0;
    // Whether the attempt numbered `number` is the latest and has not ended.
    virtual bool isCurrentNumber(std::uint64_t number) const = 0;
    // Whether the attempt with this number and transport (or the session it became) is current.
    virtual bool isCurrentAttempt(std::uint64_t number, const SessionTransport* transport) const = 0;
    // The relay gave no tunnel: another try follows, or the connection fails.
    virtual void relayAttemptFailed(std::uint64_t number, const Error& error) = 0;
    virtual void failConnection(const std::string& message) = 0;
    // `stalled` when the transport closed because the peer did not read what it was sent.
    virtual void controllerConnectionClosed(std::uint64_t number, bool stalled) = 0;
    virtual void controllerChallengeAnswered(const VerifiedHost& host) = 0;
    virtual void controllerRefused(const std::optional<std::string>& reason) = 0;
    // The session the attempt becomes, which takes its frames from now; none when the attempt
    // is no longer current.
    virtual std::shared_ptr<ActiveSession> startControllerSession(const ControllerSessionStart& start) = 0;
};

// What an attempt asks of the one that started it (the controller's connector).
class ControllerAttemptListener {
public:
    virtual ~ControllerAttemptListener() = default;
    // The host must answer the attempt's message of `phase` within the answer time limit.
    virtual void scheduleAnswerLimit(
        const std::shared_ptr<ControllerAttempt>& attempt, ControllerHandshake::Phase phase)
        = 0;
    // The direct attempt gives way to one to the device's next address.
    virtual void connectDirect(const std::string& host, std::uint16_t port,
        const std::optional<std::string>& passphrase, const std::optional<std::string>& fallbackRelayTarget,
        const std::vector<std::string>& fallbackHosts)
        = 0;
    // The direct attempt gives way to one through the relay.
    virtual void connectViaRelay(const std::string& targetDeviceID, const std::optional<std::string>& passphrase) = 0;
    // The host accepted: the session starts (the address that answered is remembered).
    virtual std::shared_ptr<ActiveSession> startControllerSession(const std::shared_ptr<ControllerAttempt>& attempt,
        const std::shared_ptr<SessionCipherProtocol>& cipher, const VerifiedHost& host, const HandshakeResult& result)
        = 0;
};

// One outgoing connection attempt of the controller, direct or through a relay tunnel: its
// handshake, its transport's frames, state and close, the direct connection's readiness
// limit and its single fall-back (to the device's next address, else to the relay); once the host
// accepts, the session it became. Every handler acts only while the attempt is its owner's current
// one. Held by its transport's handlers; holds its listener and owner weakly.
class ControllerAttempt final : public ControllerHandshakeOutput,
                                public std::enable_shared_from_this<ControllerAttempt> {
public:
    struct Setup {
        std::uint64_t number = 0;
        ConnectionMode mode = ConnectionMode::directLAN;
        std::optional<std::string> passphrase;
        std::optional<std::string> fallbackRelayTarget;
        // A direct attempt's address, and the device's addresses to try after it, in order.
        std::string host;
        std::uint16_t port = 0;
        std::vector<std::string> fallbackHosts;
        // Whether a failure or a missed readiness limit leads somewhere else.
        bool fallsBack() const { return fallbackRelayTarget || !fallbackHosts.empty(); }
    };

    static std::shared_ptr<ControllerAttempt> create(const std::shared_ptr<ControllerAttemptListener>& listener,
        const std::shared_ptr<ControllerSessionOwner>& owner, const std::shared_ptr<SessionTransport>& transport,
        Setup setup, ControllerHandshakeEnvironment environment);

    void handleFrame(WireFrameKind kind, const Bytes& payload);
    void handleState(ConnectionState state, const std::optional<Error>& error);
    void handleClose(const std::optional<Error>& error);
    // The direct connection's time to become ready has passed.
    void readinessLimitReached();
    // The host has not answered the hello, or the auth of an attempt that does not wait on
    // the host user, in time.
    void answerLimitReached(ControllerHandshake::Phase phase);

    ControllerHandshake& handshake() { return handshake_; }
    const Setup& setup() const { return setup_; }
    std::shared_ptr<SessionTransport> transport() const { return transport_.lock(); }
    // Claims the attempt's one fall-back; false when it was taken already.
    bool takeFallback();

    // ControllerHandshakeOutput.
    void sendFrame(WireFrameKind kind, Bytes payload) override;
    void fail(const std::string& message, bool close) override;
    void challengeAnswered(const VerifiedHost& host) override;
    void refused(const std::optional<std::string>& reason) override;
    void accepted(const std::shared_ptr<SessionCipherProtocol>& cipher, const VerifiedHost& host,
        const HandshakeResult& result) override;

private:
    ControllerAttempt(const std::shared_ptr<ControllerAttemptListener>& listener,
        const std::shared_ptr<ControllerSessionOwner>& owner, const std::shared_ptr<SessionTransport>& transport,
        Setup setup, ControllerHandshakeEnvironment environment);
    // The session's owner, while this attempt is its current one.
    std::shared_ptr<ControllerSessionOwner> currentOwner() const;
    void fallBack();

    std::weak_ptr<ControllerAttemptListener> listener_;
    std::weak_ptr<ControllerSessionOwner> owner_;
    std::weak_ptr<SessionTransport> transport_;
    const Setup setup_;
    ControllerHandshake handshake_;

    mutable Mutex mutex_; // guards the fields below
    bool ready_ GUARDED_BY(mutex_) = false;
    bool fellBack_ GUARDED_BY(mutex_) = false;
    // The session the attempt became; it takes the frames after the handshake. Weakly: its
    // owner keeps it while it runs, and the session holds the transport whose handlers hold
    // this attempt.
    std::weak_ptr<ActiveSession> session_ GUARDED_BY(mutex_);
};

} // namespace zr
