#include <gtest/gtest.h>

#include <atomic>

#include "support/EngineHarness.h"
#include "support/EnginePair.h"
#include "support/LinkProxy.h"
#include "support/RecordingInputDevice.h"
#include "support/RelayTestServer.h"
#include "support/Sync.h"
#include "support/VideoSupport.h"

// A host engine and a controller engine streaming to each other through a fault: a relay
// that restarts, a link that stops flowing, a sealed packet lost or damaged on the way. Each
// side's timers run in its own fake time.

namespace zr {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using test::EnginePair;
using test::RelayCarrier;
using test::showColour;
using test::showsColour;
using test::withoutListener;
using Role = RemoteSessionEngine::Role;

const std::string stalledReason = "Connection stalled (>10s silent) \u2014 auto-reconnecting";

// The stream carries a change of the host's screen to the viewer.
void expectStreaming(EnginePair& pair, test::Rgb colour)
{
    auto& controller = *pair.controller.engine;
    ASSERT_FALSE(showsColour(controller.latestFrame.value(), colour));
    showColour(pair.host, colour);
    EXPECT_TRUE(pair.until([&] { return showsColour(controller.latestFrame.value(), colour); }));
}

// The pair connected directly through a proxy, the viewer showing a first frame.
void startStreaming(EnginePair& pair, test::LinkProxy& link)
{
    pair.controller.settings->autoReconnect.set(true);
    pair.trustController();
    pair.controller.engine->connect("127.0.0.1:" + std::to_string(link.port()));
    ASSERT_TRUE(pair.connected());
    ASSERT_TRUE(pair.until([&] { return pair.controller.engine->latestFrame.value() != nullptr; }));
}

TEST(SessionFaultInjection, AfterTheRelayRestartsTheControllerComesBackThroughItAndStreams)
{
    auto relay = std::make_unique<test::RelayTestServer>();
    EnginePair pair(withoutListener());
    auto& controller = *pair.controller.engine;
    for (auto* side : {&pair.host, &pair.controller}) {
        const auto settings = relay->settings(RelayCarrier::tcp);
        side->settings->relayHost.set(settings.relayHost);
        side->settings->relayPort.set(settings.relayPort);
        side->settings->relayUseTLS.set(false);
        side->settings->relayEnabled.set(true);
    }
    pair.controller.settings->autoReconnect.set(true);
    pair.host.engine->startHostAgent();
    controller.relayClient()->start();
    ASSERT_TRUE(test::eventually([&] {
        return relay->isRegistered(pair.host.identity->deviceID())
            && relay->isRegistered(pair.controller.identity->deviceID());
    }));
    pair.trustController();
    controller.connect(pair.host.identity->deviceID());
    ASSERT_TRUE(pair.connected());
    ASSERT_TRUE(pair.until([&] { return controller.latestFrame.value() != nullptr; }));

    // The relay goes away with every connection it carried, and a new one starts where it was.
    const auto port = relay->port(RelayCarrier::tcp);
    relay.reset();
    ASSERT_TRUE(pair.until([&] { return controller.connectionState.value() == DeviceStatus::reconnecting; }));
    EXPECT_EQ(controller.reconnectAttempts(), 1);
    EXPECT_TRUE(pair.controller.audited("Session ended: Connection closed"));
    relay
        = std::make_unique<test::RelayTestServer>(test::RelayTestServer::Options{.ports = {{RelayCarrier::tcp, port}}});

    // Both relay clients come back on their own schedule, the session on the engine's: the
    // first reconnection, 1.5 s after the end, waits for the relay and gets through.
    ASSERT_TRUE(test::eventually([&] {
        pair.host.runMain();
        pair.controller.runMain();
        pair.host.scheduler->advance(100ms);
        pair.controller.scheduler->advance(100ms);
        return pair.hostSessions() == 2 && controller.connectionState.value() == DeviceStatus::connected
            && pair.host.engine->connectionState.value() == DeviceStatus::connected;
    }));
    EXPECT_EQ(controller.reconnectAttempts(), 0);
    EXPECT_EQ(controller.telemetry.value().mode, ConnectionMode::relayWAN);
    // The history lists the newest first.
    EXPECT_EQ(pair.host.deviceStore->sessionHistory()[1].status, "Peer disconnected");
    // Its record says it ended to be reconnected.
    EXPECT_EQ(pair.controller.deviceStore->sessionHistory()[1].status, "reconnecting");
    expectStreaming(pair, test::quadrantColours[1]);
}

TEST(SessionFaultInjection, AHostThatStopsReadingIsEndedAsStalledAndReconnectedOnceTheLinkFlows)
{
    struct Case {
        std::string name;
        bool toHost;
        bool toController;
    };
    const std::vector<Case> cases = {
        {"nothing flows", true, true},
        {"nothing comes from the host", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnginePair pair;
        auto& controller = *pair.controller.engine;
        test::LinkProxy link(pair.host.port());
        ASSERT_NO_FATAL_FAILURE(startStreaming(pair, link));

        link.pause(c.toHost, c.toController);
        // Silence of 10 s is not yet a stall; the first tick after it is.
        for (int second = 0; second < 10; ++second) {
            pair.controller.advanceSettled(1s);
        }
        EXPECT_EQ(controller.connectionState.value(), DeviceStatus::connected);
        // Frames that had passed the proxy may still be read after the pause, at a later fake
        // time, and put the stall off by as much: each second gets a moment of real time for
        // them. Each also waits for the tick it brought, so time stops as soon as the stall
        // is seen: the reconnection must wait for the link.
        bool stalled = false;
        for (int second = 0; second < 16 && !stalled; ++second) {
            pair.controller.advanceSettled(1s);
            stalled = test::eventually(
                [&] { return controller.workingConnectionState() == DeviceStatus::reconnecting; }, 300ms);
        }
        ASSERT_TRUE(stalled);
        EXPECT_TRUE(pair.controller.audited("Session ended: " + stalledReason));
        EXPECT_EQ(controller.activeRole.value(), Role::controller);
        EXPECT_EQ(controller.reconnectAttempts(), 1);
        EXPECT_EQ(pair.controller.deviceStore->sessionHistory()[0].status, "reconnecting");

        // The link flows again: the host hears of the end, and the reconnection 1.5 s after
        // it makes a new session that streams.
        link.resume();
        ASSERT_TRUE(pair.until([&] { return pair.host.engine->connectionState.value() == DeviceStatus::offline; }));
        EXPECT_TRUE(pair.host.audited("Session ended: Peer disconnected"));
        pair.controller.scheduler->advance(1500ms);
        ASSERT_TRUE(pair.until([&] { return pair.hostSessions() == 2; }));
        ASSERT_TRUE(pair.connected());
        EXPECT_EQ(controller.reconnectAttempts(), 0);
        expectStreaming(pair, test::quadrantColours[1]);
    }
}

// Drops or changes the next sealed packet in one direction, once.
struct PacketFault {
    std::atomic<bool> armed{false};
    std::atomic<bool> done{false};
    std::atomic<bool> toController{true};
    std::function<bool(Bytes&)> apply; // false to drop

    test::LinkProxy::FrameFilter filter()
    {
        return [this](bool toClient, WireFrameKind kind, Bytes& payload) {
            if (kind != WireFrameKind::encryptedPacket || toClient != toController || !armed.exchange(false)) {
                return true;
            }
            const bool keep = apply(payload);
            done = true;
            return keep;
        };
    }
};

RemoteInputEvent moveTo(double x, double y)
{
    RemoteInputEvent input;
    input.kind = RemoteInputEvent::Kind::mouseMove;
    input.normalizedX = x;
    input.normalizedY = y;
    return input;
}

// A lost packet leaves a gap in the sequence numbers; a gap is not a replay and the packet
// after it opens, so the session goes on in both directions.
TEST(SessionFaultInjection, ALostSealedPacketLeavesAGapThatTheSessionRidesOver)
{
    auto posted = std::make_shared<test::EventQueue<std::string>>();
    EngineHarness::Options hostOptions;
    hostOptions.inputDevice = [posted] { return std::make_unique<test::RecordingInputDevice>(posted); };
    EnginePair pair(hostOptions);
    auto& controller = *pair.controller.engine;
    PacketFault fault; // outlives the proxy that calls it
    test::LinkProxy link(pair.host.port());
    fault.apply = [](Bytes&) { return false; };
    link.setFrameFilter(fault.filter());
    ASSERT_NO_FATAL_FAILURE(startStreaming(pair, link));

    // A packet from the controller is lost (first, while the controller sends little else:
    // a lost video frame makes it ask for a keyframe). Mostly that is the input event sent
    // now, but a request of the controller's own may go first; either way the event sent
    // after the gap is injected.
    fault.toController = false;
    fault.armed = true;
    controller.sendInput(moveTo(0.5, 0.25));
    ASSERT_TRUE(pair.until([&] { return fault.done.load(); }));
    controller.sendInput(moveTo(1.0, 1.0));
    pair.host.runMain();
    auto move = posted->pop().value_or("nothing");
    if (move == "move 160,60") {
        move = posted->pop().value_or("nothing");
    }
    EXPECT_EQ(move, "move 319,239");

    // A video frame from the host is lost; the stream goes on.
    fault.done = false;
    fault.toController = true;
    fault.armed = true;
    showColour(pair.host, test::quadrantColours[2]);
    ASSERT_TRUE(pair.until([&] { return fault.done.load(); }));
    expectStreaming(pair, test::quadrantColours[1]);

    for (auto* side : {&pair.host, &pair.controller}) {
        EXPECT_EQ(side->engine->connectionState.value(), DeviceStatus::connected);
        for (const auto& message : side->auditMessages()) {
            EXPECT_EQ(message.find("terminating session"), std::string::npos) << message;
            EXPECT_EQ(message.find("Session ended"), std::string::npos) << message;
        }
    }
    EXPECT_EQ(pair.hostSessions(), 1U);
}

TEST(SessionFaultInjection, ASealedPacketDamagedOnItsWayToTheControllerEndsTheSessionForGood)
{
    struct Case {
        std::string name;
        std::function<void(Bytes&)> damage;
        std::string reason;
        std::string alarm;
    };
    const std::vector<Case> cases = {
        {"a flipped bit", [](Bytes& packet) { packet.back() ^= 0x01U; }, "Security violation: packet integrity failed",
            "AEAD decryption failure \u2014 terminating session"},
        {"an old sequence number",
            [](Bytes& packet) {
                std::fill(packet.begin(), packet.begin() + 8, std::uint8_t{0});
                packet[7] = 1;
            },
            "Security violation: replay detected", "Replay packet detected \u2014 terminating session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnginePair pair;
        auto& controller = *pair.controller.engine;
        PacketFault fault; // outlives the proxy that calls it
        test::LinkProxy link(pair.host.port());
        fault.apply = [&](Bytes& packet) {
            c.damage(packet);
            return true;
        };
        link.setFrameFilter(fault.filter());
        ASSERT_NO_FATAL_FAILURE(startStreaming(pair, link));

        fault.armed = true;
        showColour(pair.host, test::quadrantColours[1]);
        ASSERT_TRUE(pair.until([&] {
            return controller.connectionState.value() == DeviceStatus::offline
                && pair.host.engine->connectionState.value() == DeviceStatus::offline;
        }));
        EXPECT_TRUE(pair.controller.audited(c.alarm));
        for (auto* side : {&pair.host, &pair.controller}) {
            SCOPED_TRACE(side == &pair.host ? "host" : "controller");
            EXPECT_TRUE(side->audited("Session ended: " + c.reason));
            EXPECT_EQ(side->engine->activeRole.value(), Role::idle);
            ASSERT_EQ(side->deviceStore->sessionHistory().size(), 1U);
            EXPECT_EQ(side->deviceStore->sessionHistory()[0].status, c.reason);
        }
        EXPECT_EQ(controller.latestFrame.value(), nullptr);

        // No reconnection, however long the controller waits.
        for (int second = 0; second < 20; ++second) {
            pair.controller.scheduler->advance(1s);
            pair.controller.runMain();
        }
        pair.host.runMain();
        EXPECT_EQ(controller.connectionState.value(), DeviceStatus::offline);
        EXPECT_EQ(controller.reconnectAttempts(), 0);
        EXPECT_EQ(link.accepted(), 1);
        EXPECT_EQ(pair.hostSessions(), 1U);
    }
}

} // namespace
} // namespace zr
