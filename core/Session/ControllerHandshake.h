#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Models/ProtocolMessages.h"
#include "Platform/OpenSslCrypto.h"
#include "Security/AuditLogger.h"
#include "Security/DeviceIdentityManager.h"
#include "Security/SessionCipher.h"
#include "Support/ThreadSafety.h"

namespace zr {

// What one outgoing handshake needs from this controller.
struct ControllerHandshakeEnvironment {
    std::shared_ptr<DeviceIdentityManager> identity;
    std::string deviceName;
    // What this machine runs, as its hello says.
    std::string osVersion;
    // The device ID that was asked for (upper-cased), or nothing for a typed address.
    std::optional<std::string> targetDeviceID;
    // The identity key (standard Base64) saved for a device ID, if a saved device pins one.
    std::function<std::optional<std::string>(const std::string& deviceID)> pinnedKey;
    std::optional<std::string> passphrase;
    std::function<void(
        SecurityAuditEvent::Severity, std::string category, std::string message, std::optional<std::string> peerID)>
        audit;
};

// The host as the challenge announced it, once its identity and signature checked out.
struct VerifiedHost {
    std::string deviceID;
    std::string deviceName;
    Bytes identityPublicKey;
    std::string sasCode;
    // What the host says it runs (its challenge's `hostOSVersion`).
    std::string osVersion;
    // The controller waits for the host user's decision (approval needed and no proof sent).
    bool awaitingApproval = false;
};

// Where a handshake acts. Never called with the handshake's lock held.
class ControllerHandshakeOutput {
public:
    virtual ~ControllerHandshakeOutput() = default;
    virtual void sendFrame(WireFrameKind kind, Bytes payload) = 0;
    // The attempt failed with this text; `close` says whether its connection is closed.
    virtual void fail(const std::string& message, bool close) = 0;
    virtual void challengeAnswered(const VerifiedHost& host) = 0;
    // The host refused (reason as sent, if any), or accepted before any verified challenge.
    virtual void refused(const std::optional<std::string>& reason) = 0;
    virtual void accepted(
        const std::shared_ptr<SessionCipherProtocol>& cipher, const VerifiedHost& host, const HandshakeResult& result)
        = 0;
};

// The controller's hello, challenge and result steps of one attempt. The host must announce
// the ID of the key it signs with, be the device asked for, match a key a saved device pins,
// and sign the transcript; only then is a signature (and a passphrase proof) sent.
class ControllerHandshake {
public:
    enum class Phase { new_, helloSent, authSent, finished };

    ControllerHandshake(ControllerHandshakeEnvironment environment, ControllerHandshakeOutput& output);

    void sendHello();
    // A handshakeChallenge or handshakeResult frame; other kinds are ignored.
    void handleFrame(WireFrameKind kind, ByteView payload);

    Phase phase() const;
    // Whether the attempt waits on the host user, for whom no time limit applies.
    bool awaitingApproval() const;

private:
    void challenge(ByteView payload);
    // The challenge's key does not derive its device ID, it is not the device asked for, or it
    // is not the key the saved device pins.
    bool hostIdentityFails(const HandshakeChallenge& challenge) const;
    // The session's cipher from the challenge, and the auth that answers it: the signature of
    // the transcript (and the passphrase proof). Nothing when the host's signature does not
    // verify or the cryptography fails; the attempt has then failed.
    struct Answer {
        std::shared_ptr<SessionCipherProtocol> cipher;
        HandshakeAuth auth;
        Bytes payload;
    };
    std::optional<Answer> answer(const HandshakeChallenge& challenge);
    static VerifiedHost verifiedHost(
        const HandshakeChallenge& challenge, const SessionCipherProtocol& cipher, const HandshakeAuth& auth);
    void result(ByteView payload);
    void finish();

    ControllerHandshakeEnvironment environment_;
    ControllerHandshakeOutput& output_;
    const crypto::X25519PrivateKey ephemeral_;
    const Bytes clientNonce_;

    mutable Mutex mutex_; // guards the fields below; never held across an output call
    Phase phase_ GUARDED_BY(mutex_) = Phase::new_;
    std::optional<VerifiedHost> host_ GUARDED_BY(mutex_);
    std::shared_ptr<SessionCipherProtocol> pendingCipher_ GUARDED_BY(mutex_);
};

} // namespace zr
