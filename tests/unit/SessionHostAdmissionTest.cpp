/*
 * Drives a host's admission of an incoming controller, first through the pure decision functions
 * and then through a running engine that a scripted peer talks to. The engine tests follow one
 * exchange: the peer sends a hello, reads a challenge, sends an auth and reads a result, and a
 * refusal may come in place of the challenge or after the auth. A table of cases runs through one
 * parameterized body, while separate tests cover forged identities, unusable keys, the lock-out
 * and surplus frames. Failures are counted per device inside the host, so how many attempts a test
 * makes on one host, and in what order, decides its outcome.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>

#include "Network/FrameReader.h"
#include "Session/HostAdmission.h"
#include "Session/HostHandshake.h"
#include "support/EngineHarness.h"
#include "support/ScriptedController.h"
#include "support/Sync.h"

namespace zr {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using test::ScriptedController;

// Pins the precedence of the three inputs: signature, then proof, then trust, with the user asked
// when none of them settles it. A row such as good signature, invalid proof, trusted peer must
// give refuseProof, so trust can't rescue a wrong passphrase.
TEST(SessionAdmissionPolicy, JudgesAnAuthInItsFixedOrder)
{
    using admission::AuthDecision;
    using admission::ProofState;
    struct Case {
        bool signature;
        ProofState proof;
        bool trusted;
        AuthDecision expected;
    };
    // Seven of the twelve combinations are listed. The two bad-signature rows sit at opposite
    // ends, valid proof with trust and no proof without it, to show that neither input matters
    // once the signature fails.
    const Case cases[] = {
        {false, ProofState::valid, true, AuthDecision::refuseSignature},
        {false, ProofState::absent, false, AuthDecision::refuseSignature},
        {true, ProofState::valid, false, AuthDecision::admitByProof},
        {true, ProofState::valid, true, AuthDecision::admitByProof},
        {true, ProofState::invalid, true, AuthDecision::refuseProof},
        {true, ProofState::absent, true, AuthDecision::admitByTrust},
        {true, ProofState::absent, false, AuthDecision::askUser},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(admission::decideAuth(c.signature, c.proof, c.trusted), c.expected)
            << c.signature << " " << static_cast<int>(c.proof) << " " << c.trusted;
    }
    // A proof counts as absent if either of the first two arguments is false, and the third
    // matters once both are true. So a proof sent to a host that has no passphrase isn't held
    // against the peer: the decision falls through to trust or to the user.
    EXPECT_EQ(admission::proofState(true, false, false), ProofState::absent); // host without passphrase
    EXPECT_EQ(admission::proofState(false, true, false), ProofState::absent);
    EXPECT_EQ(admission::proofState(true, true, false), ProofState::invalid);
    EXPECT_TRUE(admission::usesWebCompatSuite(2));
    // Versions on both sides of 2, zero and a negative one must take the standard path, so an
    // unknown number from the peer doesn't select the web suite or escape the device ID binding.
    for (std::int64_t version : {0, 1, 3, -1}) {
        EXPECT_FALSE(admission::usesWebCompatSuite(version));
        EXPECT_TRUE(admission::requiresDeviceIDBinding(version));
    }
}

// The ASSERT leaves this helper but not the calling test, which carries on after a missing result.
// A refusal must still carry a parsable session ID, but zero screen sizes and no token expiry, so
// a refused peer learns nothing of the screen. A missing reason compares as an empty string and
// fails against the expected text.
void expectRefusal(const std::optional<HandshakeResult>& result, std::string_view reason)
{
    ASSERT_TRUE(result.has_value()) << "no result, expected " << reason;
    EXPECT_FALSE(result->accepted);
    EXPECT_EQ(result->reason.value_or(""), reason);
    EXPECT_EQ(result->screenWidth, 0);
    EXPECT_EQ(result->screenHeight, 0);
    EXPECT_TRUE(Uuid::parse(result->sessionID).has_value());
    EXPECT_FALSE(result->tokenExpiresAt.has_value());
}

// Set on the host and also used for the right proof, so the two match by construction; the wrong
// proof has to stay different from it.
const std::string passphrase = "correct horse battery";

enum class Answer { none, approve, deny };

// The defaults describe an untrusted version 1 peer that is admitted, and a case names just what
// differs. The designated initializers in the list need these fields in declaration order, so
// moving one breaks the build. A refused case must fill in reason and auditMessage, as both are
// compared then.
struct AdmissionCase {
    std::string name;
    bool trusted = false;
    bool trustOtherKey = false;
    bool hostPassphrase = false;
    ScriptedController::AuthOptions auth;
    std::int64_t version = 1;
    bool expectApprovalAsked = false;
    Answer answer = Answer::none;
    bool accepted = true;
    std::string reason;
    std::string auditMessage;
};

// GoogleTest would otherwise print the case's raw bytes, padding included.
void PrintTo(const AdmissionCase& admission, std::ostream* out)
{
    *out << admission.name;
}

std::vector<AdmissionCase> admissionCases()
{
    ScriptedController::AuthOptions wrongProof;
    wrongProof.passphrase = "not the passphrase at all";
    ScriptedController::AuthOptions rightProof;
    rightProof.passphrase = passphrase;
    // Carries the right passphrase as well, and its case also trusts the peer, so the signature is
    // the one thing left that can cause the refusal.
    ScriptedController::AuthOptions badSignature;
    badSignature.corruptSignature = true;
    badSignature.passphrase = passphrase;

    return std::vector<AdmissionCase>{
        {.name = "trusted", .trusted = true, .auditMessage = "Authorized incoming session started (SAS "},
        {.name = "approved", .expectApprovalAsked = true, .answer = Answer::approve},
        {.name = "denied",
            .expectApprovalAsked = true,
            .answer = Answer::deny,
            .accepted = false,
            .reason = "Denied by host user",
            .auditMessage = "Host denied incoming request"},
        {.name = "passphrase", .hostPassphrase = true, .auth = rightProof},
        {.name = "wrong proof while trusted",
            .trusted = true,
            .hostPassphrase = true,
            .auth = wrongProof,
            .accepted = false,
            .reason = "Invalid unattended passphrase",
            .auditMessage = "Invalid unattended passphrase"},
        {.name = "proof to a host without passphrase, trusted", .trusted = true, .auth = wrongProof},
        {.name = "proof to a host without passphrase, untrusted",
            .auth = wrongProof,
            .expectApprovalAsked = true,
            .answer = Answer::approve},
        {.name = "trusted under another key",
            .trustOtherKey = true,
            .expectApprovalAsked = true,
            .answer = Answer::approve},
        {.name = "bad signature",
            .trusted = true,
            .hostPassphrase = true,
            .auth = badSignature,
            .accepted = false,
            .reason = "Invalid client signature",
            .auditMessage = "Invalid client signature rejected"},
        {.name = "protocol 2, trusted", .trusted = true, .version = 2},
        {.name = "protocol 3 gets the standard suite", .trusted = true, .version = 3},
    };
}

class SessionHostAdmissionTable : public ::testing::TestWithParam<AdmissionCase> { };

// GoogleTest accepts only letters, digits and underscores in a parameter name, and the names must
// be unique. "protocol 2, trusted" becomes "protocol_2__trusted", so two cases that differ in
// punctuation alone would collide.
INSTANTIATE_TEST_SUITE_P(Cases, SessionHostAdmissionTable, ::testing::ValuesIn(admissionCases()),
    [](const ::testing::TestParamInfo<AdmissionCase>& param) {
        std::string name;
        for (const char ch : param.param.name) {
            // The cast matters because isalnum is undefined for a negative char other than EOF.
            name += std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
        }
        return name;
    });

TEST_P(SessionHostAdmissionTable, AdmitsAndRefusesInTheFixedOrder)
{
    const AdmissionCase& c = GetParam();
    EngineHarness host;
    if (c.hostPassphrase) {
        host.setPassphrase(passphrase);
    }
    ScriptedController controller(host.pool, host.port());
    ScriptedController::Options options;
    options.protocolVersion = c.version;
    controller.sendHello(options);
    // The controller's key is known only once the hello is built; trust is asked at both steps.
    if (c.trusted) {
        host.trust(controller.deviceID(), "Controller", controller.identityPublicKeyBase64());
    }
    if (c.trustOtherKey) {
        // Has the 32-byte length of a standard identity key but other contents, so the device ID
        // matches a trusted entry while the key doesn't. The peer must then be treated as a
        // stranger and the user asked.
        host.trust(controller.deviceID(), "Controller", base64::encode(Bytes(32, 7)));
    }
    // Re-run the hello now that trust is in place.
    controller.reconnect(host.port());
    controller.sendHello(options);
    auto challenge = controller.readChallenge();
    ASSERT_TRUE(challenge.has_value());
    EXPECT_TRUE(controller.challengeSignatureValid());
    EXPECT_EQ(challenge->hostDeviceID, host.identity->deviceID());
    EXPECT_EQ(challenge->hostDeviceName, "Engine Host");
    EXPECT_EQ(challenge->hostOSVersion, "Test OS");
    // Follows trust alone, not the passphrase. In the "passphrase" case the challenge announces
    // both that approval is required and that unattended access is supported, and the proof then
    // admits the peer with no prompt.
    EXPECT_EQ(challenge->requiresApproval, !c.trusted);
    EXPECT_EQ(challenge->unattendedSupported, c.hostPassphrase);
    // Version 3 is answered with 1 and a 32-byte key: anything but 2 falls back to the standard
    // suite rather than being refused.
    EXPECT_EQ(challenge->protocolVersion, c.version == 2 ? 2 : 1);
    EXPECT_EQ(challenge->hostIdentityPublicKey.size(), c.version == 2 ? 65U : 32U);
    controller.sendAuth(c.auth);
    if (c.expectApprovalAsked) {
        // The engine holds the result back until the user answers, so the request has to be
        // awaited and answered before readResult below. The SAS code must equal the controller's
        // own, or the two people couldn't compare them.
        ASSERT_TRUE(host.until([&] { return host.engine->pendingIncomingRequest.value().has_value(); }));
        const auto& request = *host.engine->pendingIncomingRequest.value();
        EXPECT_EQ(request.peerDeviceID, controller.deviceID());
        EXPECT_EQ(request.peerName, "Scripted Controller");
        EXPECT_EQ(request.sasCode, controller.cipher()->sasCode());
        EXPECT_FALSE(request.isTrustedPeer);
        EXPECT_EQ(request.connectionMode, ConnectionMode::directLAN);
        host.engine->respondToIncomingRequest(c.answer == Answer::approve, false);
    }
    auto result = controller.readResult();
    ASSERT_TRUE(result.has_value());
    if (c.accepted) {
        EXPECT_TRUE(result->accepted);
        EXPECT_EQ(result->screenWidth, 320);
        EXPECT_EQ(result->screenHeight, 240);
        EXPECT_TRUE(result->tokenExpiresAt.has_value());
        // The result can reach the controller before the host has published its new state. The
        // checks after this line read their values once and rely on this wait.
        ASSERT_TRUE(host.until([&] { return host.engine->connectionState.value() == DeviceStatus::connected; }));
        EXPECT_EQ(host.engine->activeRole.value(), RemoteSessionEngine::Role::host);
        EXPECT_EQ(host.engine->activePeerID.value(), controller.deviceID());
        EXPECT_EQ(host.engine->telemetry.value().sasCode, controller.cipher()->sasCode());
        EXPECT_TRUE(host.engine->telemetry.value().encrypted);
        EXPECT_TRUE(host.audited("Authorized incoming session started (SAS " + controller.cipher()->sasCode() + ")"));
        if (c.answer == Answer::approve) { // approved without remembering: trust untouched
            EXPECT_FALSE(host.deviceStore->isTrusted(controller.deviceID(), controller.identityPublicKeyBase64()));
        }
    } else {
        expectRefusal(result, c.reason);
        EXPECT_TRUE(controller.waitClosed());
        EXPECT_TRUE(host.audited(c.auditMessage));
        // A refused attempt must leave the engine idle, free to take the next connection.
        EXPECT_EQ(host.engine->workingRole(), RemoteSessionEngine::Role::idle);
    }
}

TEST(SessionHostAdmission, ForgedDeviceIDIsRefusedBeforeTheLimiterAndCountsNothing)
{
    EngineHarness host;
    ScriptedController victim(host.pool, host.port());
    victim.sendHello();
    const std::string victimID = victim.deviceID();
    // Six attempts are one more than the five failures that lock a device out. Had they been
    // counted against the victim's ID, isAllowed below would be false, and anyone could lock a
    // device out by naming it.
    for (int attempt = 0; attempt < 6; ++attempt) {
        ScriptedController forger(host.pool, host.port());
        ScriptedController::Options options;
        options.forgedDeviceID = victimID;
        forger.sendHello(options);
        // The result is read straight after the hello, with no challenge or auth between, so the
        // forgery has to be caught at the first step.
        expectRefusal(forger.readResult(), "Invalid client signature");
        EXPECT_TRUE(forger.waitClosed());
    }
    EXPECT_TRUE(host.limiter->isAllowed(victimID, host.clock->now()));
    EXPECT_TRUE(host.audited("Invalid client signature rejected"));
}

TEST(SessionHostAdmission, AHelloTheHostCannotAgreeWithIsRefused)
{
    EngineHarness host;
    // Both suites must turn the five-byte key down as a plain refusal with a reason, before any
    // challenge goes out.
    for (const std::int64_t version : {1, 2}) {
        SCOPED_TRACE(version);
        ScriptedController controller(host.pool, host.port());
        ScriptedController::Options options;
        options.protocolVersion = version;
        options.ephemeralPublicKey = Bytes{4, 1, 2, 3, 4};
        controller.sendHello(options);
        expectRefusal(controller.readResult(), "Cryptographic handshake failed");
        EXPECT_TRUE(controller.waitClosed());
    }
    // Frames only a host sends, and relay frames, are ignored on an incoming connection.
    ScriptedController controller(host.pool, host.port());
    for (const auto kind :
        {WireFrameKind::handshakeChallenge, WireFrameKind::handshakeResult, WireFrameKind::relayControl}) {
        controller.sendFrame(kind, toBytes("{}"));
    }
    // A challenge here shows that the three stray frames neither closed the connection nor used up
    // its one hello.
    controller.sendHello();
    EXPECT_TRUE(controller.readChallenge().has_value());
}

TEST(SessionHostAdmission, BadSignaturesLockTheDeviceOutAcrossConnections)
{
    EngineHarness host;
    ScriptedController controller(host.pool, host.port());
    ScriptedController::AuthOptions bad;
    bad.corruptSignature = true;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Reconnecting keeps the controller's identity, so the five failures add up under one
        // device ID though each comes over a new connection. The sixth attempt is then refused at
        // its hello.
        controller.reconnect(host.port());
        expectRefusal(controller.handshake({}, bad), "Invalid client signature");
    }
    controller.reconnect(host.port());
    controller.sendHello();
    expectRefusal(controller.readResult(), "Rate limited \u2014 try again later");
    EXPECT_TRUE(host.audited("Rate-limited connection attempt blocked"));
}

TEST(SessionHostAdmission, LimiterIsAskedAgainAtTheAuthStep)
{
    // Six connections of one identity pass the hello before any of them fails; the sixth auth,
    // though its signature is good and the peer trusted, meets the lock-out the first five earned.
    EngineHarness host;
    std::vector<std::unique_ptr<ScriptedController>> connections;
    connections.push_back(std::make_unique<ScriptedController>(host.pool, host.port()));
    for (int index = 1; index < 6; ++index) {
        // Built from the first controller to share its identity; with identities of their own, the
        // failures would be spread over six devices and none would be locked out.
        connections.push_back(std::make_unique<ScriptedController>(host.pool, host.port(), *connections.front()));
    }
    // All six challenges must be in hand before the first bad auth. A hello sent after the fifth
    // failure would be refused at once, and the check at the auth step would go untested.
    for (auto& connection : connections) {
        connection->sendHello();
        ASSERT_TRUE(connection->readChallenge().has_value());
    }
    host.trust(connections.front()->deviceID(), "Controller", connections.front()->identityPublicKeyBase64());
    ScriptedController::AuthOptions bad;
    bad.corruptSignature = true;
    for (int index = 0; index < 5; ++index) {
        connections[index]->sendAuth(bad);
        // Waiting for each refusal makes sure that all five failures are counted before the sixth
        // auth is sent.
        expectRefusal(connections[index]->readResult(), "Invalid client signature");
    }
    connections[5]->sendAuth();
    expectRefusal(connections[5]->readResult(), "Rate limited \u2014 try again later");
    EXPECT_EQ(host.engine->workingRole(), RemoteSessionEngine::Role::idle);
}

TEST(SessionHostAdmission, OneVerdictPerConnection)
{
    EngineHarness host;
    ScriptedController::AuthOptions bad;
    bad.corruptSignature = true;
    {
        // A refused auth followed, in the same write, by more auths and a hello: only the first
        // is judged, so one failure is counted, not six, and nothing else is answered.
        ScriptedController controller(host.pool, host.port());
        controller.sendHello();
        ASSERT_TRUE(controller.readChallenge());
        Bytes burst;
        // Six bad auths would pass the limit of five if each were judged, so the isAllowed check
        // at the end of this block tells one counted failure from six.
        for (int index = 0; index < 6; ++index) {
            const Bytes frame
                = ScriptedController::encodeFrame(WireFrameKind::handshakeAuth, controller.authMessage(bad));
            burst.insert(burst.end(), frame.begin(), frame.end());
        }
        const Bytes hello = ScriptedController::encodeFrame(WireFrameKind::handshakeHello, controller.helloMessage());
        burst.insert(burst.end(), hello.begin(), hello.end());
        // One write puts the later frames right behind the first auth, so they may already be
        // waiting when the host gives its verdict.
        controller.sendRaw(burst);
        expectRefusal(controller.readResult(), "Invalid client signature");
        EXPECT_FALSE(controller.readFrame(200ms).has_value());
        EXPECT_TRUE(controller.waitClosed());
        EXPECT_TRUE(host.limiter->isAllowed(controller.deviceID(), host.clock->now()));
    }
    {
        // After an admission a later hello or auth changes nothing either.
        ScriptedController controller(host.pool, host.port());
        // Trust lets the first auth admit the peer without waiting for a user's answer.
        host.trust(controller.deviceID(), "Controller", controller.identityPublicKeyBase64());
        controller.sendHello();
        ASSERT_TRUE(controller.readChallenge());
        Bytes burst = ScriptedController::encodeFrame(WireFrameKind::handshakeAuth, controller.authMessage());
        const Bytes again = ScriptedController::encodeFrame(WireFrameKind::handshakeAuth, controller.authMessage());
        const Bytes hello = ScriptedController::encodeFrame(WireFrameKind::handshakeHello, controller.helloMessage());
        burst.insert(burst.end(), again.begin(), again.end());
        burst.insert(burst.end(), hello.begin(), hello.end());
        controller.sendRaw(burst);
        auto result = controller.readResult();
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result->accepted);
        // Looks for a second result in particular, as an admitted session may send frames of other
        // kinds. The single history entry below shows that the repeated auth started no second
        // session, and the open connection that the surplus frames didn't end the first.
        EXPECT_FALSE(controller.readFrameOfKind(WireFrameKind::handshakeResult, 200ms).has_value());
        ASSERT_TRUE(host.until([&] { return host.deviceStore->sessionHistory().size() == 1; }));
        EXPECT_TRUE(controller.stillOpen(50ms));
    }
}

} // namespace
} // namespace zr
