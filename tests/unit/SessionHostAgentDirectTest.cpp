/*
 * Runs a HostAgent on real loopback sockets with no engine around it, to see when it listens, when
 * it drops a silent connection and when it refuses a source. AgentBench builds the agent and
 * collects what it reports; those reports go through a main queue that runs only when the test
 * runs it. A test therefore starts the agent, calls reported(), and only then connects a peer.
 * Handshake limits and refusals pass in fake time, so a test moves the scheduler or the clock by
 * hand instead of sleeping.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "Security/KeychainStore.h"
#include "Session/HostAgent.h"
#include "Storage/UserDefaults.h"
#include "support/EngineHarness.h"
#include "support/ScriptedController.h"
#include "support/Sync.h"
#include "support/TempDir.h"

namespace zr {
namespace {

using namespace std::chrono_literals;
using test::ScriptedController;

// The engine's side of the agent's connections: it only counts the closes.
class AgentConnections final : public HostConnectionListener {
public:
    // Pushed to a queue that a test can wait on: each pop() takes one close, so the test and the
    // host stay in step connection by connection.
    void connectionClosed(const std::shared_ptr<HostConnection>&, bool) override { closes.push(true); }
    std::shared_ptr<ActiveSession> acceptHostSession(const std::shared_ptr<SessionTransport>&,
        const std::shared_ptr<SessionCipherProtocol>&, const HandshakeHello&, ConnectionMode, bool) override
    {
        // No connection here gets past its handshake, so there is never a session to hand back.
        return nullptr;
    }
    void awaitApproval(
        const std::shared_ptr<HostConnection>&, const IncomingConnectionRequest&, const ApprovalStanding&) override
    {
    }

    test::EventQueue<bool> closes;
};

// A host agent on a real loopback listener, with its timers in fake time and the main queue
// run by the test.
struct AgentBench {
    // One report of the listener. The default value, not running and no failure, is also what a
    // deliberate stop reports.
    struct Listening {
        bool running = false;
        std::optional<std::string> failure;
        bool operator==(const Listening&) const = default;
    };

    // The settings are written before the agent is built, and start() is left to the test, so each
    // test decides when the listener opens its port.
    explicit AgentBench(std::uint16_t port = test::freeTcpPort(), bool incoming = true)
    {
        settings->relayEnabled.set(false);
        settings->allowIncomingConnections.set(incoming);
        settings->directListenPort.set(port);
        RelayClient::Options relay;
        relay.mainQueue = mainQueue;
        relay.settings = [] { return RelaySettings{}; };
        relay.identity = [this] { return RelayDeviceIdentity{identity->deviceID(), identity->publicKeyBase64()}; };
        relay.clock = clock;
        relay.scheduler = scheduler;
        relay.pool = &pool;

        HostAgent::Environment environment;
        environment.identity = identity;
        environment.settings = settings;
        environment.deviceStore = std::make_shared<DeviceStore>(keychain, folder.path(), false, clock);
        environment.auditLogger = SecurityAuditLogger::create(mainQueue, std::nullopt, clock);
        environment.rateLimiter = std::make_shared<AuthRateLimiter>(5, 300.0, 300.0);
        environment.relayClient = RelayClient::create(std::move(relay));
        environment.mainQueue = mainQueue;
        environment.clock = clock;
        environment.scheduler = scheduler;
        environment.pool = &pool;
        environment.listenerQueue = SerialQueue::create("test.agent.listener", pool);
        environment.timerQueue = timerQueue;
        // A fixed answer keeps the tests independent of the network the machine is on.
        environment.localIPv4Address = [] { return std::optional<std::string>("192.0.2.7"); };
        environment.osVersion = "Test OS";
        // Ten seconds of fake time; the silent connection's test reaches it in steps of 9 s and 1
        // s.
        environment.handshakeTimeLimit = 10s;
        environment.connectionQueueLabel = "test.agent.conn";
        environment.onListening = [this](bool running, const std::optional<std::string>& failure) {
            reports.push_back({running, failure});
        };
        environment.connections = connections;
        agent = HostAgent::create(std::move(environment));
    }
    ~AgentBench()
    {
        // Stops while every member still exists, then runs what the main queue holds by then,
        // because the onListening callback writes to reports through this.
        agent->stop();
        mainQueue->runPending();
    }

    // Runs the main queue until the listener has reported.
    std::vector<Listening> reported()
    {
        // An EXPECT, since a function that returns a value cannot use ASSERT. After a timeout the
        // result is empty, which callers catch by checking its size or by at(0), which throws.
        EXPECT_TRUE(test::eventually([&] {
            mainQueue->runPending();
            return !reports.empty();
        }));
        // Leaves reports empty, so the next call waits for a new report instead of returning this
        // one again.
        return std::exchange(reports, {});
    }

    // Whether a connection from `source` is taken in: its ping is answered.
    bool answersPing(const std::string& source)
    {
        // The peer lives only as long as this call. An answered ping therefore also leaves one
        // connection that went away before its handshake, which the test of refused sources relies
        // on.
        ScriptedController peer(pool, agent->listeningPort(), source);
        peer.sendFrame(WireFrameKind::ping, Bytes{9});
        const auto frame = peer.readFrame(test::eventTimeout);
        return frame && frame->kind == WireFrameKind::pong && frame->payload == Bytes{9};
    }

    // Declared first and so destroyed last: the agent, the relay client and the queues are given
    // this pool and must be gone before it.
    IoPool pool{2};
    test::TempDir folder;
    std::shared_ptr<ManualMainQueue> mainQueue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>(clock);
    std::shared_ptr<SerialQueue> timerQueue = SerialQueue::create("test.agent.timers", pool);
    std::shared_ptr<KeychainStore> keychain = std::make_shared<KeychainStore>("test.agent", true);
    std::shared_ptr<DeviceIdentityManager> identity = std::make_shared<DeviceIdentityManager>(keychain);
    std::shared_ptr<SettingsStore> settings
        = std::make_shared<SettingsStore>(std::make_shared<UserDefaults>(std::nullopt), "host");
    std::shared_ptr<AgentConnections> connections = std::make_shared<AgentConnections>();
    std::vector<Listening> reports;
    std::shared_ptr<HostAgent> agent;
};

TEST(SessionHostAgentDirect, StartAndStopSayWhetherTheListenerRuns)
{
    boost::asio::io_context context;
    // Port 0 lets the system choose a free port, and the open acceptor then keeps it taken until
    // the test ends.
    boost::asio::ip::tcp::acceptor taken(context, {boost::asio::ip::tcp::v6(), 0});
    struct Case {
        const char* name;
        std::uint16_t port;
        bool incoming;
        bool running;
        bool failure;
    };
    const std::vector<Case> cases = {
        {"a free port", test::freeTcpPort(), true, true, false},
        {"a port in use", taken.local_endpoint().port(), true, false, true},
        {"incoming connections off", test::freeTcpPort(), false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentBench bench(c.port, c.incoming);
        bench.agent->start();
        const auto reports = bench.reported();
        // One start gives one report, whether the listener runs, fails or is switched off.
        ASSERT_EQ(reports.size(), 1U);
        EXPECT_EQ(reports[0].running, c.running);
        EXPECT_EQ(reports[0].failure.has_value(), c.failure);
        EXPECT_EQ(bench.agent->listeningPort(), c.running ? c.port : 0);

        bench.agent->stop();
        // One default report. Even where nothing was listening, stop() reports once and carries no
        // earlier failure over.
        EXPECT_EQ(bench.reported(), std::vector<AgentBench::Listening>{{}});
        EXPECT_EQ(bench.agent->listeningPort(), 0);
    }
}

TEST(SessionHostAgentDirect, ASilentConnectionIsClosedAtTheHandshakeTimeLimit)
{
    AgentBench bench;
    bench.agent->start();
    ASSERT_TRUE(bench.reported().at(0).running);
    ScriptedController peer(bench.pool, bench.agent->listeningPort());
    const auto answered = [&peer] {
        peer.sendFrame(WireFrameKind::ping, Bytes{1});
        const auto pong = peer.readFrame();
        return pong && pong->kind == WireFrameKind::pong;
    };
    // Answered once the connection was taken in (its limit runs from then), and still just
    // before the limit.
    ASSERT_TRUE(answered());
    bench.scheduler->advance(9s);
    ASSERT_TRUE(answered());
    // The ping answered at 9 s did not start the limit anew: 9 s and 1 s make the 10 s, counted
    // from when the connection was taken in.
    bench.scheduler->advance(1s);
    EXPECT_TRUE(peer.waitClosed());
    EXPECT_TRUE(bench.connections->closes.pop().has_value());
}

TEST(SessionHostAgentDirect, ASourceThatKeepsLeavingItsHandshakesIsRefusedForAWhile)
{
    AgentBench bench;
    bench.agent->start();
    ASSERT_TRUE(bench.reported().at(0).running);
    ASSERT_TRUE(bench.answersPing("127.0.0.2"));
    // Waits until the host has noticed that the peer left, so that the next connection does not
    // overtake the closing of this one.
    ASSERT_TRUE(bench.connections->closes.pop().has_value());
    // Each connection left before its handshake adds to what the source owes; past the
    // threshold its connections are closed before they are read.
    int left = 1;
    // left counts the answered connections, starting with the one above. If the fourth is refused
    // the loop ends with left at 3, and if the eighth is, at 7; the two checks below accept that
    // range.
    for (; left < 8 && bench.answersPing("127.0.0.2"); ++left) {
        ASSERT_TRUE(bench.connections->closes.pop().has_value());
    }
    EXPECT_LT(left, 8) << "never refused";
    EXPECT_GE(left, 3) << "a connection or two left cost nothing";
    EXPECT_FALSE(bench.answersPing("127.0.0.2"));
    // Another source is not held to it, and the source's time out ends.
    EXPECT_TRUE(bench.answersPing("127.0.0.3"));
    // The clock alone is moved, not the scheduler: the refusal ends by the time that has passed.
    bench.clock->advance(10min);
    EXPECT_TRUE(bench.answersPing("127.0.0.2"));
}

} // namespace
} // namespace zr
