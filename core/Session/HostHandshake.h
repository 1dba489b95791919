#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Models/DeviceModels.h"
#include "Models/ProtocolMessages.h"
#include "Platform/OpenSslCrypto.h"
#include "Security/AuditLogger.h"
#include "Security/DeviceIdentityManager.h"
#include "Security/RateLimiter.h"
#include "Security/SessionCipher.h"
#include "Security/WebCompatSessionCipher.h"
#include "Session/HostAdmission.h"
#include "Session/SourcePenalties.h"
#include "Support/Clock.h"
#include "Support/ThreadSafety.h"

namespace zr {

// What a connection's handshake needs from this host.
struct HostHandshakeEnvironment {
    std::shared_ptr<DeviceIdentityManager> identity;
    std::shared_ptr<AuthRateLimiter> limiter;
    // Failed passphrase proofs per party (`partyOf`), and the proofs the host checks from
    // parties it does not trust, host-wide (Session/SourcePenalties.h): guessing stays slow
    // whatever addresses or identities a guesser has. Either may be absent.
    std::shared_ptr<AuthRateLimiter> proofsBySource;
    std::shared_ptr<ProofChecks> proofChecks;
    // Who the connection comes from (Session/SourcePenalties.h): an address, a /64, or a tunnel.
    std::string source;
    // Requests put before the local user, per source address (absent: no limit): one source
    // cannot keep displacing everyone else's request.
    std::shared_ptr<AuthRateLimiter> approvalsBySource;
    // The requests each party put before the user over a longer spell (absent: none are
    // counted): how a party's standing is told.
    std::shared_ptr<AuthRateLimiter> approvalHistory;
    std::shared_ptr<Clock> clock;
    std::function<void(
        SecurityAuditEvent::Severity, std::string category, std::string message, std::optional<std::string> peerID)>
        audit;
    // Any thread: a saved device with this ID is trusted with exactly this key.
    std::function<bool(const std::string& deviceID, const std::string& publicKeyBase64)> isTrusted;
    std::function<std::string()> hostDeviceName;
    std::string hostOSVersion;
};

// Who put a request before the local user: the party a limit counts (an address or /64, a
// relayed device), how many requests it or its wider network put there lately before this one
// (the more, the lower it stands), and how often it was lately turned away while another
// request was before the user (a person who tries again stands higher for it).
struct ApprovalStanding {
    std::string party;
    std::size_t earlierRequests = 0;
    std::size_t turnedAway = 0;
};

// Where a connection's handshake acts. Never called with the handshake's lock held.
class HostHandshakeOutput {
public:
    virtual ~HostHandshakeOutput() = default;
    // A challenge, or a refusal (closeAfter: the connection closes once it has been sent).
    virtual void sendFrame(WireFrameKind kind, Bytes payload, bool closeAfter) = 0;
    virtual void closeConnection() = 0;
    virtual void admit(
        const std::shared_ptr<SessionCipherProtocol>& cipher, const HandshakeHello& hello, bool rememberTrust)
        = 0;
    // The controller waits for the local user; answerApproval(), turnAway() or withdraw()
    // follows. A party that keeps asking does not push aside one that asks for the first time.
    virtual void awaitApproval(const IncomingConnectionRequest& request, const ApprovalStanding& standing) = 0;
};

// The hello and auth steps of one incoming connection: the challenge, and the admission in
// its fixed order (device-ID binding, limiter, signature, passphrase proof, trust, the
// user). A connection gets one verdict: once it is refused, admitted or waiting for the
// user, later hello and auth frames are ignored. Frames arrive one at a time; the approval
// answer may come from another thread.
class HostHandshake {
public:
    // Larger handshake frames close the connection; the largest real hello or auth is a few
    // hundred bytes.
    static constexpr std::size_t maxHandshakeFrameBytes = std::size_t{64} * 1024;

    enum class Phase { new_, challenged, waiting, admitted, refused };

    HostHandshake(HostHandshakeEnvironment environment, HostHandshakeOutput& output, ConnectionMode mode);

    // A handshakeHello or handshakeAuth frame; other kinds are ignored.
    void handleFrame(WireFrameKind kind, ByteView payload);

    // The local user's answer to a waiting request; ignored unless this connection waits.
    void answerApproval(bool approved, bool rememberTrust);
    // The user is answering another request that this one may not push aside: refused as
    // rate-limited, to try again later (and counted, so that trying again stands higher).
    // Ignored unless this connection waits.
    void turnAway();
    // The connection went away while waiting: its request is void, a later answer is ignored.
    // Returns whether it was waiting.
    bool withdraw();

    Phase phase() const;
    bool hasVerdict() const;
    ConnectionMode mode() const { return mode_; }

private:
    void hello(ByteView payload);
    // This host's half of the key agreement for the hello, its keys and its signature.
    struct KeyShare {
        std::shared_ptr<SessionCipherProtocol> cipher;
        Bytes identityPublicKey;
        Bytes ephemeralPublicKey;
        Bytes signature;
    };
    KeyShare keyShare(const HandshakeHello& hello, bool webCompat) const;
    HandshakeChallenge challengeFor(const HandshakeHello& hello, bool webCompat, KeyShare& share) const;
    void auth(ByteView payload);
    // Refuses or admits as decided; false when the local user is to be asked.
    bool settle(admission::AuthDecision decision, const HandshakeHello& hello,
        const std::shared_ptr<SessionCipherProtocol>& cipher);
    void askUser(const HandshakeHello& hello, const std::shared_ptr<SessionCipherProtocol>& cipher);
    // Whether the guessing budgets still allow a passphrase proof from this party to be tried;
    // a check allowed is counted, and given back if the proof verifies.
    struct ProofCharge {
        bool allowed = false;
        ProofChecks::Charge charge = ProofChecks::Charge::none;
        MonotonicTime at{};
    };
    ProofCharge proofBudgetLeft(const HandshakeHello& hello);
    // Counts a failed proof against the party's budget; true when it is spent.
    bool spendProofBudget(const HandshakeHello& hello);
    // The party a limit counts: the source, or for a relayed connection the device it proves.
    std::string partyOf(const HandshakeHello& hello) const;
    void refuse(std::string_view reason);
    void audit(SecurityAuditEvent::Severity severity, std::string_view category, std::string_view message,
        const std::string& peerID) const;
    Date now() const;

    HostHandshakeEnvironment environment_;
    HostHandshakeOutput& output_;
    const ConnectionMode mode_;

    // Made for every connection before its first frame, whichever version it speaks.
    const crypto::X25519PrivateKey x25519Ephemeral_;
    const crypto::P256PrivateKey p256Ephemeral_;
    const crypto::P256PrivateKey p256Identity_;
    const Bytes serverNonce_;

    mutable Mutex mutex_; // never held across an output call
    Phase phase_ GUARDED_BY(mutex_) = Phase::new_;
    std::optional<HandshakeHello> hello_ GUARDED_BY(mutex_);
    std::shared_ptr<SessionCipherProtocol> cipher_ GUARDED_BY(mutex_);
    bool turnedAway_ GUARDED_BY(mutex_) = false;
};

} // namespace zr
