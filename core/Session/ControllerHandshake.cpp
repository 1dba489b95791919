/*
 * Takes one outgoing attempt through its handshake: the hello goes out, the host's challenge is
 * checked and answered, and the host's result ends it as accepted or refused. The cipher built
 * while answering the challenge is kept, with the description of the host, until the result
 * arrives and both are handed to the output. The phase decides which step may still happen, so
 * repeated or late frames are dropped. The lock covers only the phase and the kept values and is
 * released before the output is called, so the output may ask for the phase again.
 */
#include "Session/ControllerHandshake.h"

#include <utility>

#include "Session/ControllerTarget.h"
#include "Support/Base64.h"
#include "Support/Json.h"
#include "Support/Log.h"

namespace zr {

namespace {

const Log controllerHandshakeLog("session.controller");

using Severity = SecurityAuditEvent::Severity;

} // namespace

// The ephemeral key and the nonce are made once and go into both the hello and the cipher, so an
// object serves a single attempt and a retry needs a new one. The output is kept by reference and
// must outlive the handshake.
ControllerHandshake::ControllerHandshake(ControllerHandshakeEnvironment environment, ControllerHandshakeOutput& output)
    : environment_(std::move(environment))
    , output_(output)
    , ephemeral_(crypto::X25519PrivateKey::generate())
    , clientNonce_(DeviceIdentityManager::randomBytes(32))
{
}

ControllerHandshake::Phase ControllerHandshake::phase() const
{
    MutexLock lock(mutex_);
    return phase_;
}

bool ControllerHandshake::awaitingApproval() const
{
    MutexLock lock(mutex_);
    // finish() leaves host_ set, so it is the phase test that turns this false once the attempt is
    // over.
    return phase_ == Phase::authSent && host_ && host_->awaitingApproval;
}

void ControllerHandshake::finish()
{
    MutexLock lock(mutex_);
    phase_ = Phase::finished;
}

void ControllerHandshake::sendHello()
{
    {
        MutexLock lock(mutex_);
        if (phase_ != Phase::new_) {
            return;
        }
        // Moved before the frame goes out: a second call then sends nothing, and a challenge that
        // comes back at once already finds helloSent.
        phase_ = Phase::helloSent;
    }
    HandshakeHello hello;
    hello.protocolVersion = 1;
    Bytes payload;
    try {
        const Bytes identityKey = environment_.identity->loadOrCreateIdentity().publicKeyRaw();
        // The ID is derived from the very key sent beside it, the same relation
        // hostIdentityFails() demands of the host.
        hello.deviceID = DeviceIdentityManager::deriveDeviceID(identityKey);
        hello.deviceName = environment_.deviceName;
        hello.osVersion = environment_.osVersion;
        hello.identityPublicKey = identityKey;
        hello.ephemeralPublicKey = ephemeral_.publicKeyRaw();
        hello.clientNonce = clientNonce_;
        payload = json::encode(hello);
    } catch (const std::exception& error) {
        controllerHandshakeLog.warning("hello not sent: ", error.what());
        return; // the attempt waits, as for a hello that cannot be encoded
    }
    output_.sendFrame(WireFrameKind::handshakeHello, std::move(payload));
}

void ControllerHandshake::handleFrame(WireFrameKind kind, ByteView payload)
{
    if (kind == WireFrameKind::handshakeChallenge) {
        challenge(payload);
    } else if (kind == WireFrameKind::handshakeResult) {
        result(payload);
    }
}

void ControllerHandshake::challenge(ByteView payload)
{
    {
        MutexLock lock(mutex_);
        if (phase_ != Phase::helloSent) {
            return; // one challenge per attempt
        }
    }
    const auto decoded = json::tryDecode<HandshakeChallenge>(payload);
    if (!decoded) {
        // The phase stays helloSent and no close is asked for, so a readable challenge that
        // follows is still taken.
        output_.fail("Invalid handshake challenge", false);
        return;
    }
    const HandshakeChallenge& challenge = *decoded;
    if (hostIdentityFails(challenge)) {
        // Finished before the failure is told, so a result frame arriving meanwhile is dropped.
        finish();
        if (environment_.audit) {
            environment_.audit(
                Severity::critical, "security", "Host identity key mismatch (possible MITM)", challenge.hostDeviceID);
        }
        output_.fail("Host identity key verification failed", true);
        return;
    }

    auto answered = answer(challenge);
    // answer() has already finished the handshake and told the output why, so nothing is reported
    // here.
    if (!answered) {
        return;
    }
    const VerifiedHost host = verifiedHost(challenge, *answered->cipher, answered->auth);
    {
        // Stored before the auth frame leaves, because the result can follow at once: one that
        // found no cipher or host would count as a refusal even if it accepted.
        MutexLock lock(mutex_);
        phase_ = Phase::authSent;
        host_ = host;
        pendingCipher_ = answered->cipher;
    }
    output_.sendFrame(WireFrameKind::handshakeAuth, std::move(answered->payload));
    output_.challengeAnswered(host);
}

std::optional<ControllerHandshake::Answer> ControllerHandshake::answer(const HandshakeChallenge& challenge)
{
    Answer answered;
    auto& cipher = answered.cipher;
    auto& auth = answered.auth;
    try {
        const auto identity = environment_.identity->loadOrCreateIdentity();
        // The cipher comes first because both signatures, the host's that is checked and this
        // side's that is made, cover its transcript hash.
        cipher = std::make_shared<SessionCipher>(ephemeral_, challenge.hostEphemeralPublicKey, clientNonce_,
            challenge.serverNonce, identity.publicKeyRaw(), challenge.hostIdentityPublicKey, true);
        if (!DeviceIdentityManager::verify(
                challenge.signature, cipher->transcriptHash(), challenge.hostIdentityPublicKey)) {
            finish();
            output_.fail("Host cryptographic signature invalid", true);
            return std::nullopt;
        }
        auth.clientSignature = identity.sign(cipher->transcriptHash());
        // A proof needs both a non-empty passphrase and a salt from the host. It takes in the
        // transcript hash as well, which ties it to this handshake.
        if (environment_.passphrase && !environment_.passphrase->empty() && challenge.unattendedSalt) {
            auth.unattendedProof = DeviceIdentityManager::computeUnattendedProof(
                *environment_.passphrase, *challenge.unattendedSalt, cipher->transcriptHash());
        }
    } catch (const std::exception& error) {
        finish();
        output_.fail(std::string("Handshake cryptography error: ") + error.what(), true);
        return std::nullopt;
    }
    auth.requestTrust = false;
    try {
        answered.payload = json::encode(auth);
    } catch (const json::JsonError& error) {
        finish();
        output_.fail(std::string("Handshake cryptography error: ") + error.what(), true);
        return std::nullopt;
    }
    return answered;
}

bool ControllerHandshake::hostIdentityFails(const HandshakeChallenge& challenge) const
{
    // The announced ID has to follow from the announced key, since the checks below compare and
    // look up by that ID.
    if (DeviceIdentityManager::deriveDeviceID(challenge.hostIdentityPublicKey) != challenge.hostDeviceID) {
        return true;
    }
    if (environment_.targetDeviceID && isDeviceIDTarget(*environment_.targetDeviceID)
        && challenge.hostDeviceID != *environment_.targetDeviceID) {
        return true;
    }
    // A device ID is short enough to be searched for; the key a saved device pins is not.
    if (environment_.pinnedKey) {
        const auto pinned = environment_.pinnedKey(challenge.hostDeviceID);
        // A device without a saved key, or with an empty one, passes. The keys are compared as
        // Base64 text, so both must be encoded the same way.
        if (pinned && !pinned->empty() && *pinned != base64::encode(challenge.hostIdentityPublicKey)) {
            return true;
        }
    }
    return false;
}

VerifiedHost ControllerHandshake::verifiedHost(
    const HandshakeChallenge& challenge, const SessionCipherProtocol& cipher, const HandshakeAuth& auth)
{
    VerifiedHost host;
    host.deviceID = challenge.hostDeviceID;
    host.deviceName = challenge.hostDeviceName;
    host.identityPublicKey = challenge.hostIdentityPublicKey;
    host.sasCode = cipher.sasCode();
    host.osVersion = challenge.hostOSVersion;
    // A proof counts as not waiting although the host has yet to judge it: approval required
    // without a proof gives true, with one false.
    host.awaitingApproval = challenge.requiresApproval && !auth.unattendedProof;
    return host;
}

void ControllerHandshake::result(ByteView payload)
{
    const auto decoded = json::tryDecode<HandshakeResult>(payload);
    if (!decoded) {
        return; // still waiting for a result that reads
    }
    std::shared_ptr<SessionCipherProtocol> cipher;
    std::optional<VerifiedHost> host;
    {
        MutexLock lock(mutex_);
        // The first readable result settles the attempt; a repeat, or one that follows a failure,
        // ends here.
        if (phase_ == Phase::finished) {
            return;
        }
        phase_ = Phase::finished;
        cipher = pendingCipher_;
        host = host_;
    }
    if (decoded->accepted && cipher && host) {
        output_.accepted(cipher, *host, *decoded);
    } else {
        output_.refused(decoded->reason);
    }
}

} // namespace zr
