/*
 * Decides whether an incoming controller is let in. hello() checks the claimed device, builds the
 * session cipher and sends a signed challenge; auth() then checks the controller's signature over
 * the same transcript and weighs trust and the passphrase proof. settle() refuses or admits on
 * that decision, or leaves it to askUser(), whose outcome arrives later through answerApproval(),
 * turnAway() or withdraw(). phase_, hello_ and cipher_ carry the state from one step to the next
 * under mutex_, and phase_ takes the verdict before the output hears of it, so frames that follow
 * are ignored.
 */
#include "Session/HostHandshake.h"

#include <algorithm>
#include <utility>

#include "Session/HostAdmission.h"
#include "Session/SourcePenalties.h"
#include "Support/Base64.h"
#include "Support/Json.h"
#include "Support/Log.h"
#include "Support/Uuid.h"

namespace zr {

namespace {

const Log hostHandshakeLog("session.handshake");

using Severity = SecurityAuditEvent::Severity;

// The prefix keeps these counts apart from the others in approvalHistory, which also holds the
// bare party, "asks/" and "network/" keys.
std::string turnedAwayKey(const std::string& party)
{
    return "turned-away/" + party;
}

// The key under which a party's wider network is counted among the requests, or none.
std::string networkRequestsKey(const std::string& source)
{
    const std::string network = networkOfSource(sourceKeyOfAddress(source));
    return network.empty() ? network : "network/" + network;
}

} // namespace

HostHandshake::HostHandshake(HostHandshakeEnvironment environment, HostHandshakeOutput& output, ConnectionMode mode)
    : environment_(std::move(environment))
    , output_(output)
    , mode_(mode)
    , x25519Ephemeral_(crypto::X25519PrivateKey::generate())
    , p256Ephemeral_(crypto::P256PrivateKey::generate())
    , p256Identity_(crypto::P256PrivateKey::generate())
    , serverNonce_(DeviceIdentityManager::randomBytes(32))
{
}

HostHandshake::Phase HostHandshake::phase() const
{
    MutexLock lock(mutex_);
    return phase_;
}

// Waiting counts as a verdict although the user has yet to answer: a peer cannot send a second
// auth, with another proof, while its request is open.
bool HostHandshake::hasVerdict() const
{
    const auto current = phase();
    return current == Phase::waiting || current == Phase::admitted || current == Phase::refused;
}

Date HostHandshake::now() const
{
    return environment_.clock->now();
}

void HostHandshake::audit(
    Severity severity, std::string_view category, std::string_view message, const std::string& peerID) const
{
    if (environment_.audit) {
        environment_.audit(severity, std::string(category), std::string(message), peerID);
    }
}

void HostHandshake::handleFrame(WireFrameKind kind, ByteView payload)
{
    if (kind != WireFrameKind::handshakeHello && kind != WireFrameKind::handshakeAuth) {
        return;
    }
    // Tested before the size, so a frame after the verdict is ignored here whatever its length,
    // and cannot cut off a refusal still being sent.
    if (hasVerdict()) {
        return; // one verdict per connection
    }
    // A payload of exactly 65536 bytes still passes. A larger one ends the handshake without a
    // result frame.
    if (payload.size() > maxHandshakeFrameBytes) {
        {
            MutexLock lock(mutex_);
            phase_ = Phase::refused;
        }
        output_.closeConnection();
        return;
    }
    if (kind == WireFrameKind::handshakeHello) {
        hello(payload);
    } else {
        auth(payload);
    }
}

// Ends the handshake from whatever phase it is in. The phase changes first, then the result goes
// out with closeAfter set; if the result cannot be encoded the connection closes at once, so the
// peer is not left waiting on an open one.
void HostHandshake::refuse(std::string_view reason)
{
    {
        MutexLock lock(mutex_);
        phase_ = Phase::refused;
    }
    HandshakeResult result;
    result.accepted = false;
    result.reason = std::string(reason);
    result.sessionID = Uuid::random().string();
    Bytes payload;
    try {
        payload = json::encode(result);
    } catch (const json::JsonError&) {
        output_.closeConnection();
        return;
    }
    output_.sendFrame(WireFrameKind::handshakeResult, std::move(payload), true);
}

void HostHandshake::hello(ByteView payload)
{
    auto decoded = json::tryDecode<HandshakeHello>(payload);
    if (!decoded) {
        {
            MutexLock lock(mutex_);
            phase_ = Phase::refused;
        }
        output_.closeConnection();
        return;
    }
    HandshakeHello hello = std::move(*decoded);
    const bool webCompat = admission::usesWebCompatSuite(hello.protocolVersion);

    // A mismatch is refused without recording a failure: a hello that names another device's ID
    // costs that device none of its attempts. The limiter below counts by this ID, so the binding
    // is settled first.
    if (admission::requiresDeviceIDBinding(hello.protocolVersion)
        && hello.deviceID != DeviceIdentityManager::deriveDeviceID(hello.identityPublicKey)) {
        audit(Severity::critical, "security", admission::invalidSignatureAudit, hello.deviceID);
        refuse(admission::invalidSignatureText);
        return;
    }
    if (!environment_.limiter->isAllowed(hello.deviceID, now())) {
        audit(Severity::critical, "security", admission::rateLimitedAudit, hello.deviceID);
        refuse(admission::rateLimitedText);
        return;
    }

    KeyShare share;
    try {
        // The peer's ephemeral key and nonce go into the cipher here, and whatever the crypto code
        // throws over them becomes a refusal instead of leaving the frame handler.
        share = keyShare(hello, webCompat);
    } catch (const std::exception& error) {
        hostHandshakeLog.info("handshake cipher failed: ", error.what());
        {
            MutexLock lock(mutex_);
            hello_ = hello;
            // An earlier hello on this connection may have left a cipher. Clearing it keeps hello_
            // from being paired with keys agreed for another hello.
            cipher_.reset();
        }
        refuse(admission::cryptoFailedText);
        return;
    }

    Bytes encoded;
    try {
        // challengeFor() moves the public keys and the signature out of share but leaves its
        // cipher, which is stored below. Encoding comes first so that a failure stores nothing.
        encoded = json::encode(challengeFor(hello, webCompat, share));
    } catch (const json::JsonError&) {
        refuse(admission::cryptoFailedText);
        return;
    }
    {
        // Stored before the challenge is sent, because the auth that answers it needs both.
        // Another hello in the challenged phase replaces them, and auth is then checked against
        // the latest.
        MutexLock lock(mutex_);
        hello_ = std::move(hello);
        cipher_ = std::move(share.cipher);
        phase_ = Phase::challenged;
    }
    output_.sendFrame(WireFrameKind::handshakeChallenge, std::move(encoded), false);
}

// The cipher is built before the signature because its transcript hash is what gets signed. The
// web suite uses the P-256 keys made for this connection, the other one the identity in
// environment_.
HostHandshake::KeyShare HostHandshake::keyShare(const HandshakeHello& hello, bool webCompat) const
{
    KeyShare share;
    if (webCompat) {
        share.identityPublicKey = p256Identity_.publicKeyX963();
        share.ephemeralPublicKey = p256Ephemeral_.publicKeyX963();
        share.cipher = std::make_shared<WebCompatSessionCipher>(p256Ephemeral_, hello.ephemeralPublicKey,
            hello.clientNonce, serverNonce_, hello.identityPublicKey, share.identityPublicKey, false);
        share.signature = p256Identity_.signRaw(share.cipher->transcriptHash());
    } else {
        share.identityPublicKey = environment_.identity->publicKeyData();
        share.ephemeralPublicKey = x25519Ephemeral_.publicKeyRaw();
        share.cipher = std::make_shared<SessionCipher>(x25519Ephemeral_, hello.ephemeralPublicKey, hello.clientNonce,
            serverNonce_, hello.identityPublicKey, share.identityPublicKey, false);
        share.signature = environment_.identity->sign(share.cipher->transcriptHash());
    }
    return share;
}

HandshakeChallenge HostHandshake::challengeFor(const HandshakeHello& hello, bool webCompat, KeyShare& share) const
{
    // Only tells the controller what to expect. auth() looks the trust up again once the signature
    // is verified, and does not read this answer.
    const bool trusted = environment_.isTrusted(hello.deviceID, base64::encode(hello.identityPublicKey));
    HandshakeChallenge challenge;
    // Names the suite in use: 2 for the web suite and 1 for the other, not an echo of the number
    // in the hello.
    challenge.protocolVersion = webCompat ? 2 : 1;
    challenge.hostDeviceID = environment_.identity->deviceID();
    challenge.hostDeviceName = environment_.hostDeviceName();
    challenge.hostOSVersion = environment_.hostOSVersion;
    challenge.hostIdentityPublicKey = std::move(share.identityPublicKey);
    challenge.hostEphemeralPublicKey = std::move(share.ephemeralPublicKey);
    challenge.serverNonce = serverNonce_;
    challenge.requiresApproval = !trusted;
    challenge.unattendedSupported = environment_.identity->hasUnattendedPassphrase();
    challenge.unattendedSalt = environment_.identity->unattendedSalt();
    challenge.signature = std::move(share.signature);
    return challenge;
}

void HostHandshake::auth(ByteView payload)
{
    std::optional<HandshakeHello> hello;
    std::shared_ptr<SessionCipherProtocol> cipher;
    {
        MutexLock lock(mutex_);
        hello = hello_;
        cipher = cipher_;
    }
    // An auth without a stored hello and cipher is treated like one that does not decode: the
    // connection closes with no result frame.
    auto decoded = hello && cipher ? json::tryDecode<HandshakeAuth>(payload) : std::nullopt;
    if (!decoded) {
        {
            MutexLock lock(mutex_);
            phase_ = Phase::refused;
        }
        output_.closeConnection();
        return;
    }
    const HandshakeAuth& auth = *decoded;
    const std::string& peerID = hello->deviceID;

    // Asked again here: the hello may have passed while other connections were failing.
    if (!environment_.limiter->isAllowed(peerID, now())) {
        audit(Severity::critical, "security", admission::rateLimitedAudit, peerID);
        refuse(admission::rateLimitedText);
        return;
    }

    const Bytes& transcript = cipher->transcriptHash();
    // The version in the hello chose the cipher in hello(), and it chooses the matching signature
    // check here. Both sides sign the same transcript.
    const bool signatureVerifies = admission::usesWebCompatSuite(hello->protocolVersion)
        ? WebCompatSessionCipher::verifyP256Signature(auth.clientSignature, transcript, hello->identityPublicKey)
        : DeviceIdentityManager::verify(auth.clientSignature, transcript, hello->identityPublicKey);
    // Trust needs the signature as well, since a hello can name a public key without holding its
    // private half.
    const bool trusted = signatureVerifies && environment_.isTrusted(peerID, base64::encode(hello->identityPublicKey));
    // A proof is tried only behind a valid signature and while the host has a passphrase.
    // Otherwise it neither spends a budget nor gets verified.
    const bool proofCounts
        = signatureVerifies && auth.unattendedProof && environment_.identity->hasUnattendedPassphrase();
    // A device this host trusts is never held back by what others spent guessing.
    ProofCharge charge;
    // The budget is charged before the proof is verified, so a wrong guess has already paid for
    // its check. Only a proof that verifies gets the charge back, below.
    if (proofCounts && !trusted) {
        charge = proofBudgetLeft(*hello);
        if (!charge.allowed) {
            audit(Severity::critical, "security", admission::rateLimitedAudit, peerID);
            refuse(admission::rateLimitedText);
            return;
        }
    }
    const bool proofVerifies
        = proofCounts && environment_.identity->verifyUnattendedProof(*auth.unattendedProof, transcript);
    if (proofVerifies && environment_.proofChecks) {
        environment_.proofChecks->refund(environment_.source, charge.charge, charge.at);
    }
    const auto decision = admission::decideAuth(signatureVerifies,
        admission::proofState(auth.unattendedProof.has_value(), proofCounts, proofVerifies), trusted);
    // False means the decision was askUser; in the other cases the verdict has already been given.
    if (!settle(decision, *hello, cipher)) {
        askUser(*hello, cipher);
    }
}

bool HostHandshake::settle(
    admission::AuthDecision decision, const HandshakeHello& hello, const std::shared_ptr<SessionCipherProtocol>& cipher)
{
    const std::string& peerID = hello.deviceID;
    const bool provenID = admission::requiresDeviceIDBinding(hello.protocolVersion);
    switch (decision) {
    case admission::AuthDecision::refuseSignature:
        // Without the ID binding the claimed ID is unproven, so a bad signature is not held
        // against it.
        if (provenID) {
            environment_.limiter->recordFailure(peerID, now());
        }
        audit(Severity::critical, "security", admission::invalidSignatureAudit, peerID);
        refuse(admission::invalidSignatureText);
        return true;
    case admission::AuthDecision::refuseProof: {
        // A device's own attempts are spent only by a hello that proves it is that device.
        const bool deviceLockedOut = provenID && environment_.limiter->recordFailure(peerID, now());
        // spendProofBudget() stands first so that it runs every time. With the operands swapped, a
        // device already locked out would skip the count against its party. Either budget running
        // out gives the locked-out answer.
        const bool lockedOut = spendProofBudget(hello) || deviceLockedOut;
        audit(Severity::critical, "security", lockedOut ? admission::lockedOutAudit : admission::invalidPassphraseAudit,
            peerID);
        refuse(lockedOut ? admission::lockedOutText : admission::invalidPassphraseText);
        return true;
    }
    case admission::AuthDecision::admitByProof:
    case admission::AuthDecision::admitByTrust: {
        // The braces end the lock before recordSuccess() and admit(), since output calls run
        // unlocked. The phase is already admitted by then, so a withdraw() during admit() leaves
        // it standing.
        MutexLock lock(mutex_);
        phase_ = Phase::admitted;
    }
        environment_.limiter->recordSuccess(peerID);
        // Neither a proof nor existing trust asks for the device to be remembered; only the user's
        // answer in answerApproval() can.
        output_.admit(cipher, hello, false);
        return true;
    case admission::AuthDecision::askUser:
        break;
    }
    return false;
}

void HostHandshake::askUser(const HandshakeHello& hello, const std::shared_ptr<SessionCipherProtocol>& cipher)
{
    const std::string& peerID = hello.deviceID;
    const auto at = now();
    ApprovalStanding standing{partyOf(hello)};
    const auto& approvals = environment_.approvalsBySource;
    if (approvals) {
        if (!approvals->isAllowed(standing.party, at)) {
            audit(Severity::critical, "security", admission::rateLimitedAudit, peerID);
            refuse(admission::rateLimitedText);
            return;
        }
        // recordFailure() serves as a plain counter here: each request that gets this far uses up
        // part of the party's allowance, whatever the user answers.
        approvals->recordFailure(standing.party, at);
    }
    // A relayed party has no wider network: the relay is never one party.
    const std::string network
        = isRelayedSource(standing.party) ? std::string() : networkRequestsKey(environment_.source);
    const auto& history = environment_.approvalHistory;
    if (history) {
        // The party's requests that reached the user, and its network's others however they
        // ended: addresses that each ask once still stand as the one network they are.
        standing.earlierRequests = history->recentFailures(standing.party, at);
        if (!network.empty()) {
            // Counts every request the party makes, while its bare key counts those not turned
            // away at once. The network's count also takes every request, so this is the one to
            // subtract from it.
            const std::string ownAsks = "asks/" + standing.party;
            const auto ofNetwork = history->recentFailures(network, at);
            const auto ofParty = history->recentFailures(ownAsks, at);
            // With 5 requests from the network, 2 of them this party's, others made 3; if 1 of the
            // party's own reached the user, the standing is max(1, 3) = 3. The comparison keeps
            // the unsigned subtraction from wrapping when the party's count is the larger.
            standing.earlierRequests
                = std::max(standing.earlierRequests, ofNetwork > ofParty ? ofNetwork - ofParty : std::size_t{0});
            // Recorded after the counts are read, so the present request is not among its own
            // earlier ones.
            history->recordFailure(network, at);
            history->recordFailure(ownAsks, at);
        }
        standing.turnedAway = history->recentFailures(turnedAwayKey(standing.party), at);
    }

    IncomingConnectionRequest request;
    request.id = Uuid::random();
    request.peerDeviceID = peerID;
    request.peerName = hello.deviceName;
    request.peerPublicKeyBase64 = base64::encode(hello.identityPublicKey);
    request.sasCode = cipher->sasCode();
    request.isTrustedPeer = false;
    request.connectionMode = mode_;
    request.receivedAt = at;
    {
        MutexLock lock(mutex_);
        // Set before the request is handed over, because the answer may come during that call or
        // from another thread, and answerApproval() and turnAway() ignore a connection that is not
        // waiting.
        phase_ = Phase::waiting;
    }
    output_.awaitApproval(request, standing);
    {
        MutexLock lock(mutex_);
        // True when the listener called turnAway() before awaitApproval() returned.
        if (turnedAway_) {
            return; // counted as turned away, not as put before the user
        }
    }
    if (history) {
        history->recordFailure(standing.party, at);
    }
}

std::string HostHandshake::partyOf(const HandshakeHello& hello) const
{
    // Through the relay every tunnel is new; the device a hello proves is what comes back.
    if (isRelayedSource(environment_.source) && admission::requiresDeviceIDBinding(hello.protocolVersion)) {
        // A relayed device that reconnects through a new tunnel gets the same key, so its counts
        // carry over.
        return "relayed-device/" + hello.deviceID;
    }
    // Also reached by a relayed hello whose version needs no ID binding: it is counted by its
    // tunnel.
    return environment_.source;
}

HostHandshake::ProofCharge HostHandshake::proofBudgetLeft(const HandshakeHello& hello)
{
    const auto at = now();
    const std::string party = partyOf(hello);
    const auto& ofParty = environment_.proofsBySource;
    // The party's own budget comes first, so a party that has run out takes nothing from the
    // host-wide one.
    if (ofParty && !ofParty->isAllowed(party, at)) {
        return {};
    }
    if (!environment_.proofChecks) {
        return {true};
    }
    // Once others spent the host's budget, a party with no failure of its own is still checked
    // (the owner's new device may be one), within budgets of their own.
    const bool hasFailed = ofParty && ofParty->recentFailures(party, at) > 0;
    const auto monotonic = environment_.clock->monotonicNow();
    // The time is returned with the charge, so that auth() can name the same check when it asks
    // for the refund.
    const auto charge = environment_.proofChecks->mayCheck(environment_.source, hasFailed, monotonic);
    return {charge != ProofChecks::Charge::none, charge, monotonic};
}

bool HostHandshake::spendProofBudget(const HandshakeHello& hello)
{
    // Without a per-party limiter nothing is counted and no party is locked out here.
    return environment_.proofsBySource && environment_.proofsBySource->recordFailure(partyOf(hello), now());
}

void HostHandshake::answerApproval(bool approved, bool rememberTrust)
{
    std::optional<HandshakeHello> hello;
    std::shared_ptr<SessionCipherProtocol> cipher;
    {
        MutexLock lock(mutex_);
        // Test and change share one lock, so of two answers arriving together only the first takes
        // effect. A waiting connection has a hello and a cipher, since auth() needs both to get as
        // far as askUser().
        if (phase_ != Phase::waiting) {
            return;
        }
        phase_ = approved ? Phase::admitted : Phase::refused;
        hello = hello_;
        cipher = cipher_;
    }
    if (!approved) {
        audit(Severity::info, "session", admission::deniedAudit, hello->deviceID);
        refuse(admission::deniedText);
        return;
    }
    environment_.limiter->recordSuccess(hello->deviceID);
    output_.admit(cipher, *hello, rememberTrust);
}

void HostHandshake::turnAway()
{
    std::optional<HandshakeHello> hello;
    {
        MutexLock lock(mutex_);
        if (phase_ != Phase::waiting) {
            return;
        }
        // The phase stays waiting until refuse() changes it. This separate flag is what askUser()
        // reads after awaitApproval() returns, to leave the request out of those put before the
        // user.
        turnedAway_ = true;
        hello = hello_;
    }
    if (const auto& history = environment_.approvalHistory) {
        history->recordFailure(turnedAwayKey(partyOf(*hello)), now());
    }
    audit(Severity::critical, "security", admission::rateLimitedAudit, hello->deviceID);
    refuse(admission::rateLimitedText);
}

bool HostHandshake::withdraw()
{
    MutexLock lock(mutex_);
    const bool wasWaiting = phase_ == Phase::waiting;
    // An admitted connection keeps its phase. Any other becomes refused, so later frames and a
    // late answer are both ignored.
    if (phase_ != Phase::admitted) {
        phase_ = Phase::refused;
    }
    return wasWaiting;
}

} // namespace zr
