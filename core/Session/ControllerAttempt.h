#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Models/DeviceModels.h"
#include "Network/FrameTransport.h"
#include "Network/SessionTransport.h"
#include "Session/ControllerHandshake.h"

namespace zr {

class RemoteSessionEngine;

// One outgoing connection attempt of the controller, direct or through a relay tunnel: its
// handshake, its transport's frames, state and close, the direct connection's readiness
// limit and its single fall-back to the relay. Every handler acts only while the attempt is
// the engine's current one. Held by its transport's handlers; holds the engine weakly.
class ControllerAttempt final : public ControllerHandshakeOutput,
                                public std::enable_shared_from_this<ControllerAttempt> {
public:
    struct Setup {
        std::uint64_t number = 0;
        ConnectionMode mode = ConnectionMode::directLAN;
        std::optional<std::string> passphrase;
        std::optional<std::string> fallbackRelayTarget;
    };

    static std::shared_ptr<ControllerAttempt> create(const std::shared_ptr<RemoteSessionEngine>& engine,
        const std::shared_ptr<SessionTransport>& transport, Setup setup, ControllerHandshakeEnvironment environment);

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
    ControllerAttempt(const std::shared_ptr<RemoteSessionEngine>& engine,
        const std::shared_ptr<SessionTransport>& transport, Setup setup, ControllerHandshakeEnvironment environment);
    // The engine, while this attempt is its current one.
    std::shared_ptr<RemoteSessionEngine> currentEngine() const;
    void fallBack(const std::shared_ptr<RemoteSessionEngine>& engine);

    std::weak_ptr<RemoteSessionEngine> engine_;
    std::weak_ptr<SessionTransport> transport_;
    const Setup setup_;
    ControllerHandshake handshake_;

    mutable std::mutex mutex_; // guards the fields below
    bool ready_ = false;
    bool fellBack_ = false;
};

} // namespace zr
