/*
 * Drives one controller attempt through its handshake on a fake transport and checks what it sends
 * and what it tells its owner. A test reports states and frames on the transport, whose callbacks
 * pass them to the attempt; the time limits are called on the attempt directly. The owner writes
 * the calls it records as short texts, so one comparison covers both which calls came and their
 * order. Tests that start from a ready connection first empty that list, because becoming ready
 * leaves a note of its own.
 */
#include <gtest/gtest.h>

#include "Network/TransportError.h"
#include "Security/KeychainStore.h"
#include "Session/ControllerAttempt.h"
#include "support/FakeTransport.h"

namespace zr {
namespace {

using test::FakeTransport;
using Phase = ControllerHandshake::Phase;

// The connector's and the session owner's sides of an attempt: what reached them, in order, as
// short texts.
class AttemptOwner final : public ControllerAttemptListener, public ControllerSessionOwner {
public:
    // Both questions of currency read the same flag and ignore the number and transport, so a test
    // makes the attempt stale by clearing one field.
    bool isCurrentAttempt(std::uint64_t, const SessionTransport*) const override { return current; }
    bool isCurrentNumber(std::uint64_t) const override { return current; }
    // The connector's callbacks from here to the first session start leave no note, so a call to
    // one of them would not show up in a test's comparison.
    void directAttemptStarting(const std::string&, std::uint16_t) override { }
    std::uint64_t relayAttemptStarting() override { return 0; }
    void relayTunnelOpening() override { }
    std::uint64_t installAttempt(const std::shared_ptr<SessionTransport>&, std::optional<std::uint64_t>) override
    {
        return 0;
    }
    void relayAttemptFailed(std::uint64_t, const Error&) override { }
    std::shared_ptr<ActiveSession> startControllerSession(const ControllerSessionStart&) override { return nullptr; }
    // No timer runs. The request is only noted, and a test plays the expiry itself by calling the
    // attempt's limit method. Any phase other than helloSent is written as "limit auth".
    void scheduleAnswerLimit(const std::shared_ptr<ControllerAttempt>&, Phase phase) override
    {
        notes.push_back(phase == Phase::helloSent ? "limit hello" : "limit auth");
    }
    void failConnection(const std::string& message) override { notes.push_back("fail " + message); }
    void connectDirect(const std::string& host, std::uint16_t port, const std::optional<std::string>&,
        const std::optional<std::string>& relayTarget, const std::vector<std::string>& rest) override
    {
        notes.push_back("direct " + host + ":" + std::to_string(port) + " then " + std::to_string(rest.size())
            + (relayTarget ? " and " + *relayTarget : std::string()));
    }
    void connectViaRelay(const std::string& target, const std::optional<std::string>&) override
    {
        notes.push_back("relay " + target);
    }
    void controllerConnectionClosed(std::uint64_t number, bool stalled) override
    {
        notes.push_back("closed " + std::to_string(number) + (stalled ? " stalled" : ""));
    }
    void controllerChallengeAnswered(const VerifiedHost&) override { notes.push_back("challenge"); }
    void controllerRefused(const std::optional<std::string>& reason) override
    {
        // A dash stands for a missing reason, which keeps it distinct from a reason that is
        // present but empty.
        notes.push_back("refused " + reason.value_or("-"));
    }
    std::shared_ptr<ActiveSession> startControllerSession(const std::shared_ptr<ControllerAttempt>&,
        const std::shared_ptr<SessionCipherProtocol>&, const VerifiedHost&, const HandshakeResult&) override
    {
        // No case below expects this note, so a session started by mistake fails the comparison.
        notes.push_back("session");
        return nullptr;
    }

    bool current = true;
    std::vector<std::string> notes;
};

// Attempt number 7 on a fake transport, wired as the connector wires it.
struct AttemptBench {
    // The setup is taken by value, so a test can fill in hosts and a relay target. Its number is
    // always overwritten with 7, which is why closings read "closed 7".
    explicit AttemptBench(ControllerAttempt::Setup setup = {})
    {
        setup.number = 7;
        ControllerHandshakeEnvironment environment;
        environment.identity = identity;
        environment.deviceName = "Attempt Test";
        environment.osVersion = "Test OS";
        // The same object is passed twice, once for each interface it implements, so calls from
        // both sides land in a single ordered list.
        attempt = ControllerAttempt::create(owner, owner, transport, std::move(setup), environment);
        // Each callback shares ownership of the attempt, so the transport keeps it alive for as
        // long as the callbacks are set.
        transport->setOnStateChange([held = attempt](ConnectionState state, const std::optional<Error>& error) {
            held->handleState(state, error);
        });
        transport->setOnFrame(
            [held = attempt](WireFrameKind kind, Bytes payload) { held->handleFrame(kind, payload); });
        transport->setOnClose([held = attempt](const std::optional<Error>& error) { held->handleClose(error); });
    }
    // Clears the callbacks because the attempt was itself given the transport; left in place, they
    // could keep the two alive through each other after the bench is gone.
    ~AttemptBench()
    {
        transport->setOnStateChange(nullptr);
        transport->setOnFrame(nullptr);
        transport->setOnClose(nullptr);
    }

    // Hands over the notes and leaves the list empty, so each check sees only what happened since
    // the previous one.
    std::vector<std::string> taken() { return std::exchange(owner->notes, {}); }

    // These members have their values before the constructor body runs, which is what lets it
    // build the attempt from them.
    std::shared_ptr<DeviceIdentityManager> identity
        = std::make_shared<DeviceIdentityManager>(std::make_shared<KeychainStore>("test.attempt", true));
    std::shared_ptr<AttemptOwner> owner = std::make_shared<AttemptOwner>();
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<ControllerAttempt> attempt;
};

// Builds the payload of a handshake result as the host would send it. The session ID is filled in
// for refusals too, so only the flag and the reason differ between cases.
Bytes resultMessage(bool accepted, std::optional<std::string> reason)
{
    HandshakeResult result;
    result.accepted = accepted;
    result.reason = std::move(reason);
    result.sessionID = "S-1";
    return json::encode(result);
}

TEST(SessionControllerAttempt, AReadyConnectionSaysHelloAndAnswersPingsWhileCurrent)
{
    AttemptBench bench;
    bench.transport->deliver(WireFrameKind::ping, Bytes{4});
    bench.transport->reportState(ConnectionState::ready);
    // Becoming ready leaves exactly one note, the request for a limit on the answer to the hello.
    // The ping delivered earlier leaves none.
    EXPECT_EQ(bench.taken(), std::vector<std::string>{"limit hello"});
    ASSERT_EQ(bench.transport->sentOf(WireFrameKind::handshakeHello).size(), 1U);
    const auto hello
        = json::tryDecode<HandshakeHello>(bench.transport->sentOf(WireFrameKind::handshakeHello)[0].payload);
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(hello->deviceName, "Attempt Test");
    EXPECT_EQ(hello->deviceID, bench.identity->deviceID());

    // Pings are answered in the handshake, before and after the hello.
    bench.transport->deliver(WireFrameKind::ping, Bytes{5, 6});
    const auto pongs = bench.transport->sentOf(WireFrameKind::pong);
    ASSERT_EQ(pongs.size(), 2U);
    EXPECT_EQ(pongs[0].payload, Bytes{4});
    EXPECT_EQ(pongs[1].payload, (Bytes{5, 6}));

    // An attempt that is no longer current does nothing at all.
    bench.owner->current = false;
    // Each of these three inputs would have an effect on a current attempt: a pong, a refusal with
    // a close, and a failure for the hello step. Together they show that currency is checked on
    // every path.
    bench.transport->deliver(WireFrameKind::ping, Bytes{1});
    bench.transport->deliver(WireFrameKind::handshakeResult, resultMessage(false, "Denied by host user"));
    bench.attempt->answerLimitReached(Phase::helloSent);
    EXPECT_EQ(bench.transport->sentOf(WireFrameKind::pong).size(), 2U);
    EXPECT_TRUE(bench.taken().empty());
    EXPECT_FALSE(bench.transport->isClosed());
}

TEST(SessionControllerAttempt, TheHostsRefusalReachesTheOwnerAndEndsTheConnection)
{
    struct Case {
        const char* name;
        Bytes result;
        std::vector<std::string> notes;
    };
    // The refusal has to reach the owner before the closing does, so the order within each list
    // matters. An empty list means the attempt is still waiting.
    const std::vector<Case> cases = {
        {"with its reason", resultMessage(false, "Denied by host user"), {"refused Denied by host user", "closed 7"}},
        {"without one", resultMessage(false, std::nullopt), {"refused -", "closed 7"}},
        // Accepted before any verified challenge: nothing to hold a session with.
        {"accepted without a challenge", resultMessage(true, std::nullopt), {"refused -", "closed 7"}},
        {"one that does not read is waited past", Bytes{'x'}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AttemptBench bench;
        bench.transport->reportState(ConnectionState::ready);
        bench.taken();
        bench.transport->deliver(WireFrameKind::handshakeResult, c.result);
        EXPECT_EQ(bench.taken(), c.notes);
        // The connection must be closed exactly when notes are expected; the unreadable result
        // leaves it open for a later answer.
        EXPECT_EQ(bench.transport->isClosed(), !c.notes.empty());
    }
}

// A limit carries the phase it was set for and counts only while the attempt is still in that
// phase. Before the connection is ready no hello has gone out, so a helloSent limit changes
// nothing.
TEST(SessionControllerAttempt, TheAnswerLimitFailsOnlyTheStepItWasSetFor)
{
    struct Case {
        const char* name;
        bool ready; // the hello was sent
        Phase limitFor;
        bool fails;
    };
    const std::vector<Case> cases = {
        {"no answer to the hello", true, Phase::helloSent, true},
        {"before the connection was ready", false, Phase::helloSent, false},
        {"a limit of a later step", true, Phase::authSent, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AttemptBench bench;
        if (c.ready) {
            bench.transport->reportState(ConnectionState::ready);
        }
        bench.taken();
        bench.attempt->answerLimitReached(c.limitFor);
        const auto expected = c.fails ? std::vector<std::string>{"fail The host did not answer in time", "closed 7"}
                                      : std::vector<std::string>{};
        EXPECT_EQ(bench.taken(), expected);
        EXPECT_EQ(bench.transport->isClosed(), c.fails);
    }
}

TEST(SessionControllerAttempt, AFailedDirectConnectionFallsBackOnceElseFails)
{
    const Error reset(TransportError::connectionFailed("reset"));
    struct Case {
        const char* name;
        std::vector<std::string> fallbackHosts;
        std::optional<std::string> relayTarget;
        bool readyFirst;
        std::vector<std::string> notes;
    };
    // The order of choice is the next address, then the relay, then failure. With two fallback
    // hosts the first is dialled on the same port 49810, and the other is handed on with the relay
    // target for a further try. Once the connection has been ready, neither is used and the error
    // is reported.
    const std::vector<Case> cases = {
        {"nowhere to go", {}, std::nullopt, false, {"fail " + reset.description()}},
        {"the next address", {"192.0.2.2", "192.0.2.3"}, "DEV", false, {"direct 192.0.2.2:49810 then 1 and DEV"}},
        {"the relay", {}, "DEV", false, {"relay DEV"}},
        {"a connection that was ready fails", {"192.0.2.2"}, "DEV", true, {"fail " + reset.description()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerAttempt::Setup setup;
        setup.host = "192.0.2.1";
        setup.port = 49810;
        setup.fallbackHosts = c.fallbackHosts;
        setup.fallbackRelayTarget = c.relayTarget;
        AttemptBench bench(setup);
        if (c.readyFirst) {
            bench.transport->reportState(ConnectionState::ready);
            bench.taken();
        }
        bench.transport->reportState(ConnectionState::failed, reset);
        // The readiness limit that follows finds the fall-back taken.
        bench.attempt->readinessLimitReached();
        // One note per case also shows that the late limit adds no second failure where there was
        // nowhere to fall back to.
        EXPECT_EQ(bench.taken(), c.notes);
    }
}

} // namespace
} // namespace zr
