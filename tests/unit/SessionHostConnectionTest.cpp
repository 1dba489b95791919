/*
 * Tests a single HostConnection on a fake transport, without sockets or waiting. ConnectionBench
 * connects the transport's callbacks to it and hands it a handshake place, a deadline and a
 * callback for unfinished handshakes. A test delivers frames or closes the transport, and can look
 * at once at what was sent, what the owner was told and whether the place was given back.
 * Admission moves the connection on: its frames then go to the session that the owner made.
 */
#include <gtest/gtest.h>

#include "Network/TransportError.h"
#include "Session/HostConnection.h"
#include "support/FakeTransport.h"
#include "support/SealedLink.h"

namespace zr {
namespace {

using namespace std::chrono_literals;
using test::FakeTransport;

// The engine's side of an incoming connection, as far as these tests look.
class ConnectionOwner final : public HostConnectionListener {
public:
    // Keeps the stalled flag of each close, so the length of the list also shows whether the owner
    // was told exactly once.
    void connectionClosed(const std::shared_ptr<HostConnection>&, bool stalled) override { closes.push_back(stalled); }
    std::shared_ptr<ActiveSession> acceptHostSession(const std::shared_ptr<SessionTransport>& transport,
        const std::shared_ptr<SessionCipherProtocol>&, const HandshakeHello&, ConnectionMode, bool) override
    {
        accepted.push_back(transport);
        if (sessionEnvironment) {
            // The session is made only for tests that supply an environment; otherwise the owner
            // records the transport and returns null.
            session = ActiveSession::create(ActiveSession::Side::host, transport, *sessionEnvironment);
        }
        return session;
    }
    void awaitApproval(const std::shared_ptr<HostConnection>&, const IncomingConnectionRequest& request,
        const ApprovalStanding&) override
    {
        waiting.push_back(request.id);
    }

    // When set, admission makes the session the connection then holds.
    std::optional<ActiveSession::Environment> sessionEnvironment;
    // The owner's reference is what keeps the session alive: the connection loses sight of it when
    // this is reset.
    std::shared_ptr<ActiveSession> session;
    std::vector<bool> closes;
    std::vector<std::shared_ptr<SessionTransport>> accepted;
    std::vector<Uuid> waiting;
};

// One connection on a fake transport, wired as the host agent wires it, holding a place among
// the handshakes and a time limit in fake time.
struct ConnectionBench {
    ConnectionBench()
    {
        HostHandshakeEnvironment environment;
        environment.clock = clock;
        connection = HostConnection::create(owner, transport, ConnectionMode::directLAN, environment);
        // Frames reach the connection through a weak reference and are dropped once it is gone.
        // The close callback below holds it strongly, so the connection is still there to hear of
        // its own close.
        transport->setOnFrame([weak = std::weak_ptr<HostConnection>(connection)](WireFrameKind kind, Bytes payload) {
            if (auto held = weak.lock()) {
                held->handleFrame(kind, payload);
            }
        });
        transport->setOnClose([held = connection](const std::optional<Error>& error) { held->handleClose(error); });
        auto taken = slots->take("192.0.2.9", clock->monotonicNow(), [] {});
        // This deadline only counts and closes nothing, so a test can tell whether the connection
        // called it off.
        auto deadline = scheduler->schedule(10s, timers, [this] { ++deadlinesRun; });
        // From here the connection owns both the place and the deadline, and has to give them up
        // on a close.
        connection->holdHandshakeSlot(std::move(taken.slot), std::move(deadline), [this] { ++unfinished; });
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>(clock);
    // Deadlines are delivered to this queue, so one that is due runs only after the scheduler is
    // advanced and runPending() is called.
    std::shared_ptr<ManualMainQueue> timers = std::make_shared<ManualMainQueue>();
    std::shared_ptr<HandshakeSlots> slots = HandshakeSlots::create();
    std::shared_ptr<ConnectionOwner> owner = std::make_shared<ConnectionOwner>();
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<HostConnection> connection;
    int unfinished = 0;
    int deadlinesRun = 0;
};

TEST(SessionHostConnection, PingsBeforeAdmissionAreAnsweredWhileTheAnswersAreRead)
{
    // Room for four handshake frames of the largest size, each with its five-byte header. At
    // exactly this much unread a ping is still answered, and one byte more closes the connection.
    constexpr std::uint64_t unreadLimit = 4 * (HostHandshake::maxHandshakeFrameBytes + 5);
    struct Case {
        const char* name;
        std::uint64_t unread;
        std::size_t pingBytes;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"nothing unread", 0, 8, true},
        {"unread up to the bound", unreadLimit, 8, true},
        {"unread past the bound", unreadLimit + 1, 8, false},
        {"a ping larger than any handshake frame", 0, HostHandshake::maxHandshakeFrameBytes + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionBench bench;
        // Stands for answers the peer has not read yet, and must be set before the ping arrives,
        // since the connection looks at it then.
        bench.transport->setQueuedSendBytes(c.unread);
        const Bytes ping(c.pingBytes, 0x5A);
        bench.transport->deliver(WireFrameKind::ping, ping);
        const auto pongs = bench.transport->sentOf(WireFrameKind::pong);
        if (c.answered) {
            ASSERT_EQ(pongs.size(), 1U);
            EXPECT_EQ(pongs[0].payload, ping);
            EXPECT_FALSE(bench.transport->isClosed());
        } else {
            EXPECT_TRUE(pongs.empty());
            EXPECT_TRUE(bench.transport->isClosed());
            // One close, and not a stalled one, even when the reason was too many unread answers.
            EXPECT_EQ(bench.owner->closes, std::vector<bool>{false});
        }
        // Neither way does a ping make the connection anything more than a handshake.
        EXPECT_TRUE(bench.owner->accepted.empty());
    }
}

// Ends a connection in different ways before it is admitted. Only a peer that leaves without a
// decision from the host counts as unfinished, but the place and the deadline are released in
// every case.
TEST(SessionHostConnection, ACloseBeforeAVerdictCountsAsUnfinishedAndGivesItsPlaceBack)
{
    struct Case {
        const char* name;
        std::optional<Bytes> hello; // sent before the close
        std::optional<Error> error; // the close's
        int unfinished;
        bool stalled;
    };
    // The empty object is valid JSON without the fields of a hello, so the host itself turns it
    // down and unfinished stays 0. Of the two errors, only the exceeded send budget marks the
    // close as stalled.
    const std::vector<Case> cases = {
        {"silent", std::nullopt, std::nullopt, 1, false},
        {"a hello that does not read is a verdict", Bytes{'{', '}'}, std::nullopt, 0, false},
        {"closed for not reading", std::nullopt, Error(TransportError::sendBudgetExceeded(1)), 1, true},
        {"closed by the network", std::nullopt, Error(TransportError::closed()), 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionBench bench;
        ASSERT_EQ(bench.slots->inUse(), 1U);
        if (c.hello) {
            bench.transport->deliver(WireFrameKind::handshakeHello, *c.hello);
        }
        bench.transport->close(c.error);
        EXPECT_EQ(bench.unfinished, c.unfinished);
        // A single entry: the owner hears once, also where the hello had already settled the
        // matter before the transport was closed.
        EXPECT_EQ(bench.owner->closes, std::vector<bool>{c.stalled});
        EXPECT_EQ(bench.slots->inUse(), 0U);
        // The time limit of a closed connection is called off.
        bench.scheduler->advance(1min);
        bench.timers->runPending();
        EXPECT_EQ(bench.deadlinesRun, 0);
    }
}

TEST(SessionHostConnection, WaitingForTheUserGivesTheHandshakePlaceUp)
{
    ConnectionBench bench;
    IncomingConnectionRequest request;
    request.id = Uuid::random();
    // Called directly, without the messages that lead up to it. A user may take long to answer,
    // and meanwhile the place must be free for other handshakes.
    bench.connection->awaitApproval(request, ApprovalStanding{"192.0.2.9", 0});
    EXPECT_EQ(bench.slots->inUse(), 0U);
    EXPECT_EQ(bench.slots->heldBy("192.0.2.9"), 0U);
    EXPECT_EQ(bench.connection->requestID(), request.id);
    EXPECT_EQ(bench.owner->waiting, std::vector<Uuid>{request.id});
    // Still a connection in its handshake: its frame limit stays.
    EXPECT_FALSE(bench.transport->maxIncomingFrameBytes().has_value());
    EXPECT_FALSE(bench.transport->isClosed());
}

TEST(SessionHostConnection, AdmissionLiftsTheFrameLimitAndHandsTheFramesToItsSession)
{
    ConnectionBench bench;
    ActiveSession::Environment environment;
    environment.clock = bench.clock;
    environment.scheduler = bench.scheduler;
    environment.rates = std::make_shared<SessionRateWindow>(bench.clock->monotonicNow());
    bench.owner->sessionEnvironment = environment;
    auto [controllerCipher, hostCipher] = test::sessionCipherPair();
    // admit() takes the cipher as a shared pointer, so the host's half of the pair is moved into
    // one.
    const std::shared_ptr<SessionCipherProtocol> cipher = std::move(hostCipher);
    bench.connection->admit(cipher, HandshakeHello{}, false);
    EXPECT_EQ(bench.slots->inUse(), 0U);
    EXPECT_EQ(bench.transport->maxIncomingFrameBytes(), SessionTransport::maxFrameBytes);
    ASSERT_EQ(bench.owner->accepted.size(), 1U);
    EXPECT_EQ(bench.owner->accepted[0], bench.transport);
    // The connection hands out the very session the owner returned, not one of its own.
    EXPECT_EQ(bench.connection->session(), bench.owner->session);

    // The session the owner made answers pings itself and takes large frames.
    const Bytes large(HostHandshake::maxHandshakeFrameBytes + 1, 0x11);
    bench.transport->deliver(WireFrameKind::ping, large);
    const auto pongs = bench.transport->sentOf(WireFrameKind::pong);
    ASSERT_EQ(pongs.size(), 1U);
    EXPECT_EQ(pongs[0].payload, large);
    EXPECT_FALSE(bench.transport->isClosed());

    // Once the owner lets the session go (its teardown), the connection's frames go nowhere.
    bench.owner->session.reset();
    EXPECT_EQ(bench.connection->session(), nullptr);
    bench.transport->deliver(WireFrameKind::ping, Bytes{1});
    // Still the one pong from the large ping. Without its session the connection does not go back
    // to answering pings itself.
    EXPECT_EQ(bench.transport->sentOf(WireFrameKind::pong).size(), 1U);
}

} // namespace
} // namespace zr
