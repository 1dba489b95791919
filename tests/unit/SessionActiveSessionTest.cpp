#include <gtest/gtest.h>

#include <mutex>

#include "Network/TransportError.h"
#include "Session/ActiveSession.h"
#include "support/FakeTransport.h"
#include "support/SealedLink.h"

namespace zr {
namespace {

using namespace std::chrono_literals;
using test::FakeTransport;

// The engine's side of a session: what reached it, in order, as short texts. (Input, clipboard
// and file messages go to the components the environment names; none here.)
class SessionOwner final : public ActiveSessionListener {
public:
    void receiveQualityChange(QualityPreset preset) override
    {
        note("quality " + std::to_string(static_cast<int>(preset)));
    }
    void receiveTerminate(const std::string& reason) override { note("terminate " + reason); }
    void receiveKeyframeRequest() override { note("keyframe"); }
    void integrityFailed(bool replay) override { note(replay ? "replay" : "forged"); }
    void sessionStalled(const std::shared_ptr<ActiveSession>&) override { note("stalled"); }
    void pongReceived(double rttMs) override { note("pong " + std::to_string(static_cast<int>(rttMs))); }
    void pictureDecoded(const std::shared_ptr<ActiveSession>&, const std::shared_ptr<const VideoImage>&,
        const std::optional<SessionRateWindow::Rates>&) override
    {
        note("picture");
    }

    std::vector<std::string> taken()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(notes_, {});
    }

private:
    void note(std::string text)
    {
        std::lock_guard lock(mutex_);
        notes_.push_back(std::move(text));
    }

    std::mutex mutex_;
    std::vector<std::string> notes_;
};

// A host's session on a fake transport, its keep-alive in fake time.
struct SessionBench {
    explicit SessionBench(ActiveSession::Side side = ActiveSession::Side::host)
    {
        ActiveSession::Environment environment;
        environment.listener = owner;
        environment.clock = clock;
        environment.scheduler = scheduler;
        environment.queue = queue;
        environment.rates = std::make_shared<SessionRateWindow>(clock->monotonicNow());
        session = ActiveSession::create(side, transport, environment);
    }
    ~SessionBench() { session->end(); }

    // Moves fake time on, then lets the keep-alive's ticks that fell due run.
    void advance(Duration by)
    {
        scheduler->advance(by);
        runSync(*queue, [] {});
    }

    IoPool pool{1};
    std::shared_ptr<SerialQueue> queue = SerialQueue::create("test.session.ticks", pool);
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>(clock);
    std::shared_ptr<SessionOwner> owner = std::make_shared<SessionOwner>();
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<ActiveSession> session;
};

TEST(SessionActiveSessionPayloads, SealedPayloadsReachTheOwnerByKind)
{
    struct Case {
        const char* name;
        SessionPayloadKind kind;
        Bytes payload;
        std::vector<std::string> notes;
    };
    const std::vector<Case> cases = {
        {"terminate", SessionPayloadKind::sessionTerminate, json::encode(SessionTerminateMessage{"Bye"}),
            {"terminate Bye"}},
        {"a terminate that does not decode still ends", SessionPayloadKind::sessionTerminate, Bytes{'x'},
            {"terminate Terminated by peer"}},
        {"quality", SessionPayloadKind::qualityChange, json::encode(QualityChangeMessage{QualityPreset::high}),
            {"quality 1"}},
        {"a quality change that does not decode", SessionPayloadKind::qualityChange, Bytes{'x'}, {}},
        {"keyframe request", SessionPayloadKind::keyframeRequest, Bytes{1}, {"keyframe"}},
        {"heartbeat", SessionPayloadKind::sessionHeartbeat, Bytes{1}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionBench bench;
        auto [controller, host] = test::sessionCipherPair();
        bench.session->startSealing(std::move(host));
        bench.session->receiveFrame(WireFrameKind::encryptedPacket, controller->seal(c.kind, c.payload));
        EXPECT_EQ(bench.owner->taken(), c.notes);
    }
}

TEST(SessionActiveSessionPayloads, WhatTheSessionSealsOpensAtThePeerInOrder)
{
    SessionBench bench;
    auto [controller, host] = test::sessionCipherPair();
    // Nothing is sent before the handshake gave a cipher.
    std::optional<Error> unsent;
    EXPECT_FALSE(bench.session->sendSealed(
        SessionPayloadKind::keyframeRequest, Bytes{1}, [&](const std::optional<Error>& error) { unsent = error; }));
    ASSERT_TRUE(unsent.has_value());
    ASSERT_NE(unsent->as<TransportError>(), nullptr);
    EXPECT_EQ(unsent->as<TransportError>()->code(), TransportError::Code::closed);
    EXPECT_TRUE(bench.transport->sent().empty());

    bench.session->startSealing(std::move(host));
    EXPECT_TRUE(bench.session->isSealing());
    const std::vector<std::pair<SessionPayloadKind, Bytes>> sent = {
        {SessionPayloadKind::clipboardText, Bytes{'a'}},
        {SessionPayloadKind::fileChunk, Bytes(1000, 3)},
        {SessionPayloadKind::sessionTerminate, json::encode(SessionTerminateMessage{"Done"})},
    };
    int completed = 0;
    for (const auto& [kind, payload] : sent) {
        EXPECT_FALSE(bench.session->sendSealed(kind, payload, [&](const std::optional<Error>& error) {
            EXPECT_FALSE(error.has_value());
            ++completed;
        }));
    }
    EXPECT_EQ(completed, 0) << "completed when the transport has written the frame";
    bench.transport->completeSends();
    EXPECT_EQ(completed, 3);
    const auto packets = bench.transport->sentOf(WireFrameKind::encryptedPacket);
    ASSERT_EQ(packets.size(), sent.size());
    for (std::size_t index = 0; index < sent.size(); ++index) {
        const auto opened = controller->open(packets[index].payload);
        EXPECT_EQ(opened.kind, sent[index].first);
        EXPECT_EQ(opened.payload, sent[index].second);
    }

    // Once ended, the cipher is gone.
    bench.session->end();
    EXPECT_FALSE(bench.session->isSealing());
    unsent.reset();
    bench.session->sendSealed(
        SessionPayloadKind::keyframeRequest, Bytes{1}, [&](const std::optional<Error>& error) { unsent = error; });
    EXPECT_TRUE(unsent.has_value());
    EXPECT_EQ(bench.transport->sentOf(WireFrameKind::encryptedPacket).size(), sent.size());
}

TEST(SessionActiveSessionPayloads, AReplayedOrForgedPacketIsReportedAndNotDelivered)
{
    SessionBench bench;
    auto [controller, host] = test::sessionCipherPair();
    bench.session->startSealing(std::move(host));
    const Bytes first = controller->seal(SessionPayloadKind::keyframeRequest, Bytes{1});
    Bytes forged = controller->seal(SessionPayloadKind::keyframeRequest, Bytes{1});
    forged.back() ^= 0x01;
    const Bytes later = controller->seal(SessionPayloadKind::keyframeRequest, Bytes{1});

    bench.session->receiveFrame(WireFrameKind::encryptedPacket, first);
    bench.session->receiveFrame(WireFrameKind::encryptedPacket, first);
    bench.session->receiveFrame(WireFrameKind::encryptedPacket, forged);
    bench.session->receiveFrame(WireFrameKind::encryptedPacket, Bytes{1, 2, 3});
    bench.session->receiveFrame(WireFrameKind::encryptedPacket, later);
    EXPECT_EQ(bench.owner->taken(), (std::vector<std::string>{"keyframe", "replay", "forged", "forged", "keyframe"}));
}

TEST(SessionActiveSessionKeepAlive, PingsAreAnsweredAndPongsTimed)
{
    SessionBench bench;
    bench.session->receiveFrame(WireFrameKind::ping, Bytes{7, 8});
    const auto pongs = bench.transport->sentOf(WireFrameKind::pong);
    ASSERT_EQ(pongs.size(), 1U);
    EXPECT_EQ(pongs[0].payload, (Bytes{7, 8}));

    bench.session->startPing();
    bench.advance(ActiveSession::pingFirstDelay);
    ASSERT_EQ(bench.transport->sentOf(WireFrameKind::ping).size(), 1U);
    bench.clock->advance(25ms);
    bench.session->receiveFrame(WireFrameKind::pong, Bytes{1});
    EXPECT_EQ(bench.owner->taken(), std::vector<std::string>{"pong 25"});
    // A handshake frame is no activity of the session and is not answered.
    bench.session->receiveFrame(WireFrameKind::handshakeHello, Bytes{'{', '}'});
    EXPECT_EQ(bench.transport->sent().size(), 2U);
}

TEST(SessionActiveSessionKeepAlive, APeerSilentPastTheLimitStallsTheSession)
{
    struct Case {
        const char* name;
        std::optional<Duration> heardAt; // when the peer last sent anything, after the start
        bool stalls; // by the tick at 11 s
    };
    const std::vector<Case> cases = {
        {"silent", std::nullopt, true},
        {"heard at 1 s, ten seconds before", 1s, false},
        {"heard at 4 s", 4s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionBench bench;
        bench.session->startPing();
        // Ticks at 2, 5, 8 and 11 s; the peer is heard from between them.
        Duration now{};
        for (const Duration tick : {2s, 5s, 8s, 11s}) {
            if (c.heardAt && *c.heardAt > now && *c.heardAt < tick) {
                bench.advance(*c.heardAt - now);
                bench.session->receiveFrame(WireFrameKind::pong, Bytes{1});
                bench.owner->taken();
                now = *c.heardAt;
            }
            bench.advance(tick - now);
            now = tick;
        }
        const auto notes = bench.owner->taken();
        EXPECT_EQ(notes == std::vector<std::string>{"stalled"}, c.stalls) << ::testing::PrintToString(notes);
        // No ping goes out at a stalled tick.
        EXPECT_EQ(bench.transport->sentOf(WireFrameKind::ping).size(), c.stalls ? 3U : 4U);
    }
}

TEST(SessionActiveSessionKeepAlive, EndingTheSessionStopsItsTimers)
{
    SessionBench bench;
    bench.session->startPing();
    EXPECT_EQ(bench.scheduler->pendingCount(), 1U);
    bench.session->end();
    EXPECT_EQ(bench.scheduler->pendingCount(), 0U);
    bench.advance(1min);
    EXPECT_TRUE(bench.transport->sentOf(WireFrameKind::ping).empty());
    EXPECT_TRUE(bench.owner->taken().empty()) << "an ended session never stalls";
    // A keep-alive started after the end does not run.
    bench.session->startPing();
    EXPECT_EQ(bench.scheduler->pendingCount(), 0U);

    // stopPing alone stops the ticks of a session that goes on.
    SessionBench other;
    other.session->startPing();
    other.session->stopPing();
    EXPECT_EQ(other.scheduler->pendingCount(), 0U);
    other.session->receiveFrame(WireFrameKind::ping, Bytes{1});
    EXPECT_EQ(other.transport->sentOf(WireFrameKind::pong).size(), 1U);
}

} // namespace
} // namespace zr
