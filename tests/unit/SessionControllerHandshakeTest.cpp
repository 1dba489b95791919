/*
 * Runs the controller's handshake against a real host handshake in memory, with no sockets. Each
 * side writes its outgoing frames into a list, and the test carries them across: hello, challenge,
 * auth, then the result. In between, a test can alter the challenge, answer for the host user or
 * deliver a frame out of turn. The recorded outputs then show whether the controller failed, was
 * refused or agreed on a cipher with the host.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "Security/KeychainStore.h"
#include "Session/ControllerHandshake.h"
#include "Session/HostHandshake.h"
#include "Support/Base64.h"
#include "Support/Json.h"

namespace zr {
namespace {

struct SentFrame {
    WireFrameKind kind{};
    Bytes payload;
};

// Records what the handshake asks for instead of doing it. A frame listed here has not reached the
// host until a test hands it over, and frames[0] is the hello while frames[1] is the auth.
struct ControllerSide final : ControllerHandshakeOutput {
    std::vector<SentFrame> frames;
    // Each entry pairs the message with whether the connection is to be closed. The two kinds of
    // failure differ in that flag, so the tests check it too.
    std::vector<std::pair<std::string, bool>> failures;
    std::optional<VerifiedHost> answered;
    // The outer optional tells whether a refusal came at all, the inner one whether it gave a
    // reason. A refusal without a reason is therefore set but holds nullopt, which differs from no
    // refusal.
    std::optional<std::optional<std::string>> refusal;
    std::shared_ptr<SessionCipherProtocol> cipher;
    std::optional<HandshakeResult> result;

    void sendFrame(WireFrameKind kind, Bytes payload) override { frames.push_back({kind, std::move(payload)}); }
    void fail(const std::string& message, bool close) override { failures.emplace_back(message, close); }
    void challengeAnswered(const VerifiedHost& host) override { answered = host; }
    void refused(const std::optional<std::string>& reason) override { refusal = reason; }
    void accepted(const std::shared_ptr<SessionCipherProtocol>& agreed, const VerifiedHost&,
        const HandshakeResult& verdict) override
    {
        cipher = agreed;
        result = verdict;
    }
    bool sent(WireFrameKind kind) const
    {
        return std::any_of(frames.begin(), frames.end(), [&](const SentFrame& frame) { return frame.kind == kind; });
    }
};

// Stands in for the engine behind the host handshake. After a hello, frames[0] is the challenge,
// and frames[1] appears only once there is a verdict.
struct HostSide final : HostHandshakeOutput {
    std::vector<SentFrame> frames;
    std::shared_ptr<SessionCipherProtocol> cipher;
    bool waiting = false;

    void sendFrame(WireFrameKind kind, Bytes payload, bool) override { frames.push_back({kind, std::move(payload)}); }
    void closeConnection() override { }
    // The handshake leaves sending the accepting result to its output, so it is built here. It
    // lands in frames[1], where run() looks for it.
    void admit(const std::shared_ptr<SessionCipherProtocol>& agreed, const HandshakeHello&, bool) override
    {
        cipher = agreed;
        HandshakeResult result;
        result.accepted = true;
        result.screenWidth = 1920;
        result.screenHeight = 1080;
        result.sessionID = "s";
        frames.push_back({WireFrameKind::handshakeResult, json::encode(result)});
    }
    // Adds no frame: the list stays at one entry until the test answers for the host user, and
    // that is how run() knows there is no verdict to deliver yet.
    void awaitApproval(const IncomingConnectionRequest&, const ApprovalStanding&) override { waiting = true; }
};

// A controller's handshake against a real host handshake, with a hook that may rewrite the
// challenge on its way.
struct Pair {
    // Each side has an identity manager and a keychain of its own, so the two have different keys
    // and device IDs.
    std::shared_ptr<DeviceIdentityManager> hostIdentity
        = std::make_shared<DeviceIdentityManager>(std::make_shared<KeychainStore>("test.ctrl.host", true));
    std::shared_ptr<DeviceIdentityManager> controllerIdentity
        = std::make_shared<DeviceIdentityManager>(std::make_shared<KeychainStore>("test.ctrl.controller", true));
    std::vector<std::tuple<SecurityAuditEvent::Severity, std::string, std::optional<std::string>>> audits;
    ControllerSide controllerSide;
    HostSide hostSide;
    std::optional<HostHandshake> host;
    std::optional<ControllerHandshake> controller;

    using Configure = std::function<void(ControllerHandshakeEnvironment&, DeviceIdentityManager& host)>;

    // The configure hook runs after the host identity exists and before the controller's
    // environment is moved into its handshake. It can thus copy the host's ID or key into the
    // environment, and a change made any later would not reach the controller.
    explicit Pair(const Configure& configure = nullptr)
    {
        HostHandshakeEnvironment hostEnvironment;
        hostEnvironment.identity = hostIdentity;
        hostEnvironment.limiter = std::make_shared<AuthRateLimiter>(5, 300.0, 300.0);
        hostEnvironment.clock = std::make_shared<FakeClock>();
        // No controller is known to this host, so a proof of the passphrase is the one way in
        // these tests to be admitted without asking the host user.
        hostEnvironment.isTrusted = [](const std::string&, const std::string&) { return false; };
        hostEnvironment.hostDeviceName = [] { return std::string("Studio"); };
        host.emplace(std::move(hostEnvironment), hostSide, ConnectionMode::directLAN);
        ControllerHandshakeEnvironment environment;
        environment.identity = controllerIdentity;
        environment.deviceName = "Laptop";
        // The second argument is dropped. What is kept is the severity, the message and the peer,
        // in that order, which the std::get indexes in the tests rely on.
        environment.audit = [this](SecurityAuditEvent::Severity severity, std::string, std::string message,
                                std::optional<std::string> peer) { audits.emplace_back(severity, message, peer); };
        if (configure) {
            configure(environment, *hostIdentity);
        }
        controller.emplace(std::move(environment), controllerSide);
    }

    // Carries the handshake as far as it will go without a host user. The ASSERT lines return from
    // this function only, so a caller goes on after a failure here and has to check the recorded
    // state itself.
    void run(const std::function<void(HandshakeChallenge&)>& tamper = nullptr)
    {
        controller->sendHello();
        ASSERT_EQ(controllerSide.frames.size(), 1U);
        host->handleFrame(WireFrameKind::handshakeHello, controllerSide.frames[0].payload);
        ASSERT_EQ(hostSide.frames.size(), 1U);
        Bytes challenge = hostSide.frames[0].payload;
        if (tamper) {
            // Decoding and encoding again keeps the challenge readable, so the controller must
            // object to the changed field and not to a broken message.
            auto decoded = json::decode<HandshakeChallenge>(challenge);
            tamper(decoded);
            challenge = json::encode(decoded);
        }
        controller->handleFrame(WireFrameKind::handshakeChallenge, challenge);
        // A second frame exists only if the controller accepted the challenge and sent its auth.
        // Otherwise the host hears nothing more and the exchange stops here.
        if (controllerSide.frames.size() == 2) {
            host->handleFrame(WireFrameKind::handshakeAuth, controllerSide.frames[1].payload);
        }
        // The host has a second frame only if it admitted the controller at once. When its user is
        // asked, the test delivers the verdict later.
        if (hostSide.frames.size() == 2) {
            controller->handleFrame(hostSide.frames[1].kind, hostSide.frames[1].payload);
        }
    }

    // Valid only after the controller has answered a challenge; before that, at(1) throws because
    // the hello is the only frame.
    HandshakeAuth auth() const { return json::decode<HandshakeAuth>(controllerSide.frames.at(1).payload); }
};

TEST(SessionControllerHandshake, TheHostsIdentityIsCheckedBeforeAnythingIsSigned)
{
    enum class Pin { none, hostsKey, otherKey };
    struct Case {
        std::string name;
        std::optional<std::string> target; // "host" stands for the host's own ID
        Pin pin;
        std::function<void(HandshakeChallenge&)> tamper;
        // What the controller must report, with nullopt for a row in which the handshake goes on
        // to the auth.
        std::optional<std::string> failure;
    };
    const std::string identityText = "Host identity key verification failed";
    const auto otherKey = base64::encode(crypto::Ed25519PrivateKey::generate().publicKeyRaw());
    // The good rows cover a target that is the host's ID, one that is a name, and none at all. In
    // the bad rows the ID no longer fits the key, the ID is not the one asked for, the key is not
    // the pinned one, or one flipped bit spoils the signature.
    const std::vector<Case> cases = {
        {"the device asked for", "host", Pin::none, nullptr, std::nullopt},
        {"a host alias", "STUDIO", Pin::none, nullptr, std::nullopt},
        {"a typed address", std::nullopt, Pin::none, nullptr, std::nullopt},
        {"the pinned key", "host", Pin::hostsKey, nullptr, std::nullopt},
        {"an ID not derived from the key", std::nullopt, Pin::none,
            [](HandshakeChallenge& c) { c.hostDeviceID = "ZN-000-000-000"; }, identityText},
        {"another device than asked for", "ZN-987-654-321", Pin::none, nullptr, identityText},
        {"a key other than the pinned one", "host", Pin::otherKey, nullptr, identityText},
        {"a key other than the pinned one, by address", std::nullopt, Pin::otherKey, nullptr, identityText},
        {"a bad signature", std::nullopt, Pin::none, [](HandshakeChallenge& c) { c.signature[0] ^= 0x01; },
            "Host cryptographic signature invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> askedFor;
        Pair pair([&](ControllerHandshakeEnvironment& environment, DeviceIdentityManager& host) {
            if (c.target) {
                // The host's identity is made anew for each Pair, so its ID is not known when the
                // table is written and "host" is replaced here.
                environment.targetDeviceID = *c.target == "host" ? host.deviceID() : *c.target;
            }
            const auto key = c.pin == Pin::hostsKey ? std::optional<std::string>(host.publicKeyBase64())
                : c.pin == Pin::otherKey            ? std::optional<std::string>(otherKey)
                                                    : std::nullopt;
            // The key is copied because this lambda is called after the configure hook has
            // returned. The list is held by reference and is declared before the Pair, so it
            // outlives it.
            environment.pinnedKey = [key, &askedFor](const std::string& id) {
                askedFor.push_back(id);
                return key;
            };
        });
        pair.run(c.tamper);
        if (!c.failure) {
            EXPECT_TRUE(pair.controllerSide.failures.empty());
            ASSERT_TRUE(pair.controllerSide.answered.has_value());
            EXPECT_TRUE(pair.controllerSide.sent(WireFrameKind::handshakeAuth));
            // The pin is looked up once, under the ID the host really has, even when the user
            // typed a name or an address.
            EXPECT_EQ(askedFor, std::vector<std::string>{pair.hostIdentity->deviceID()});
            continue;
        }
        ASSERT_EQ(pair.controllerSide.failures.size(), 1U);
        EXPECT_EQ(pair.controllerSide.failures[0].first, *c.failure);
        EXPECT_TRUE(pair.controllerSide.failures[0].second); // the connection is closed
        EXPECT_FALSE(pair.controllerSide.sent(WireFrameKind::handshakeAuth)); // nothing signed
        EXPECT_FALSE(pair.controllerSide.answered.has_value());
        EXPECT_EQ(pair.controllerSide.refusal, std::nullopt);
        // A host that is not the expected one leaves a critical audit entry, while a signature
        // that does not verify fails the attempt without one.
        if (*c.failure == identityText) {
            ASSERT_EQ(pair.audits.size(), 1U);
            EXPECT_EQ(std::get<0>(pair.audits[0]), SecurityAuditEvent::Severity::critical);
            EXPECT_EQ(std::get<1>(pair.audits[0]), "Host identity key mismatch (possible MITM)");
        } else {
            EXPECT_TRUE(pair.audits.empty());
        }
    }
}

TEST(SessionControllerHandshake, ProofApprovalAndVerdicts)
{
    struct Case {
        std::string name;
        std::optional<std::string> hostPassphrase;
        std::optional<std::string> passphrase;
        // Whether the auth must carry a proof. An empty passphrase counts as none, and a
        // passphrase is of no use when the host has not set one.
        bool proof;
        bool awaiting;
    };
    const std::vector<Case> cases = {
        {"no passphrase", std::nullopt, std::nullopt, false, true},
        {"a passphrase the host has none for", std::nullopt, "long enough pass", false, true},
        {"an empty passphrase", "long enough pass", "", false, true},
        {"the host's passphrase", "long enough pass", "long enough pass", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair([&](ControllerHandshakeEnvironment& environment, DeviceIdentityManager&) {
            environment.passphrase = c.passphrase;
        });
        if (c.hostPassphrase) {
            // The host handshake already exists at this point but has seen no frame yet. It shares
            // this identity manager, so the passphrase is in place when the hello arrives.
            pair.hostIdentity->setUnattendedPassphrase(*c.hostPassphrase);
        }
        pair.run();
        ASSERT_TRUE(pair.controllerSide.answered.has_value());
        const auto auth = pair.auth();
        EXPECT_EQ(auth.unattendedProof.has_value(), c.proof);
        EXPECT_FALSE(auth.requestTrust);
        // The same answer must show in three places: what the controller told its owner, what it
        // says when asked, and whether the host really waits for its user.
        EXPECT_EQ(pair.controllerSide.answered->awaitingApproval, c.awaiting);
        EXPECT_EQ(pair.controller->awaitingApproval(), c.awaiting);
        EXPECT_EQ(pair.hostSide.waiting, c.awaiting);
        if (c.awaiting) {
            // The host user refuses.
            pair.host->answerApproval(false, false);
            ASSERT_EQ(pair.hostSide.frames.size(), 2U);
            // run() returned while the host was still waiting, so the refusal has to be handed
            // over here.
            pair.controller->handleFrame(WireFrameKind::handshakeResult, pair.hostSide.frames[1].payload);
            ASSERT_TRUE(pair.controllerSide.refusal.has_value());
            EXPECT_EQ(pair.controllerSide.refusal->value_or(""), "Denied by host user");
            EXPECT_FALSE(pair.controllerSide.cipher);
        } else {
            ASSERT_TRUE(pair.controllerSide.cipher);
            ASSERT_TRUE(pair.hostSide.cipher);
            // Equal codes mean that both ends derived them from the same exchange. The next check
            // shows that the code given out with the answered challenge, before any verdict, is
            // already the final one.
            EXPECT_EQ(pair.controllerSide.cipher->sasCode(), pair.hostSide.cipher->sasCode());
            EXPECT_EQ(pair.controllerSide.answered->sasCode, pair.hostSide.cipher->sasCode());
            EXPECT_EQ(pair.controllerSide.result->screenWidth, 1920);
            // Packets sealed by one side open on the other.
            const auto opened = pair.hostSide.cipher->open(
                pair.controllerSide.cipher->seal(SessionPayloadKind::keyframeRequest, Bytes{1}));
            EXPECT_EQ(opened.kind, SessionPayloadKind::keyframeRequest);
        }
    }
}

TEST(SessionControllerHandshake, MalformedAndMisplacedMessages)
{
    {
        // A result before any verified challenge is a refusal.
        Pair pair;
        pair.controller->sendHello();
        HandshakeResult early;
        // Even an accepting result must not open a session here, because no host has been verified
        // and no cipher agreed.
        early.accepted = true;
        early.sessionID = "s";
        pair.controller->handleFrame(WireFrameKind::handshakeResult, json::encode(early));
        ASSERT_TRUE(pair.controllerSide.refusal.has_value());
        // The refusal is there but has no reason, as the result carried none.
        EXPECT_FALSE(pair.controllerSide.refusal->has_value());
        EXPECT_FALSE(pair.controllerSide.cipher);
    }
    {
        // A challenge that does not read fails the attempt and leaves the connection open.
        Pair pair;
        pair.controller->sendHello();
        pair.controller->handleFrame(WireFrameKind::handshakeChallenge, Bytes{'{'});
        ASSERT_EQ(pair.controllerSide.failures.size(), 1U);
        // The flag is false here, unlike in the identity failures above, where the connection must
        // be closed.
        EXPECT_EQ(pair.controllerSide.failures[0], std::make_pair(std::string("Invalid handshake challenge"), false));
        EXPECT_EQ(pair.controller->phase(), ControllerHandshake::Phase::helloSent);
    }
    // A result that does not read changes nothing; a later one is handled.
    Pair pair([](ControllerHandshakeEnvironment& environment, DeviceIdentityManager& host) {
        // With the same passphrase on both sides the host admits at once, which puts an accepting
        // result in its frames[1] for the steps below.
        host.setUnattendedPassphrase("long enough pass");
        environment.passphrase = "long enough pass";
    });
    // The steps of run() are done by hand so that a broken result can be slipped in after the
    // challenge and before the real one.
    pair.controller->sendHello();
    pair.host->handleFrame(WireFrameKind::handshakeHello, pair.controllerSide.frames[0].payload);
    pair.controller->handleFrame(WireFrameKind::handshakeChallenge, pair.hostSide.frames[0].payload);
    pair.controller->handleFrame(WireFrameKind::handshakeResult, Bytes{'x'});
    EXPECT_FALSE(pair.controllerSide.refusal.has_value());
    pair.host->handleFrame(WireFrameKind::handshakeAuth, pair.controllerSide.frames[1].payload);
    pair.controller->handleFrame(WireFrameKind::handshakeResult, pair.hostSide.frames[1].payload);
    EXPECT_TRUE(pair.controllerSide.cipher);
    // Frames of other kinds and a second challenge are ignored.
    pair.controller->handleFrame(WireFrameKind::handshakeChallenge, pair.hostSide.frames[0].payload);
    pair.controller->handleFrame(WireFrameKind::ping, Bytes{1});
    // Still just the hello and the auth. Answering the repeated challenge would have added a third
    // frame.
    EXPECT_EQ(pair.controllerSide.frames.size(), 2U);
}

} // namespace
} // namespace zr
