/*
 * Runs a host engine and a controller engine against each other over loopback and follows the
 * controller's session from connecting to its end. The sessions end in different ways: by a
 * refusal, a wrong key, a silent host, a stall, a wake or network change, or a disconnect by
 * either side. Each test checks whether the controller then shows an error, goes offline or
 * reconnects. The tests poll until a state is reached and advance fake schedulers for the timers,
 * so delays can be checked closely without waiting for them.
 */
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>

#include "Models/CaptureError.h"
#include "Platform/OpenSslCrypto.h"
#include "Support/Base64.h"
#include "support/EngineHarness.h"
#include "support/EnginePair.h"
#include "support/FakeNetworkPathMonitor.h"
#include "support/FakeSystemEvents.h"
#include "support/ScriptedController.h"
#include "support/Sync.h"
#include "support/VideoSupport.h"

namespace zr {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using Role = RemoteSessionEngine::Role;

using test::controllerOptions;
using test::EnginePair;

TEST(SessionController, ConnectsDirectlyInEachAdmissionMode)
{
    enum class Admission { trusted, passphrase, approval };
    for (const auto admission : {Admission::trusted, Admission::passphrase, Admission::approval}) {
        SCOPED_TRACE(static_cast<int>(admission));
        // A new pair for each mode keeps trust, saved devices and session history from carrying
        // over into the next one.
        EnginePair pair;
        auto& controller = *pair.controller.engine;
        auto& host = *pair.host.engine;
        std::optional<std::string> passphrase;
        if (admission == Admission::trusted) {
            pair.host.trust(
                pair.controller.identity->deviceID(), "Engine Controller", pair.controller.identity->publicKeyBase64());
        } else if (admission == Admission::passphrase) {
            pair.host.setPassphrase("long enough pass");
            passphrase = "long enough pass";
        }
        // Only the passphrase mode passes a secret. In approval mode the host neither trusts the
        // controller nor receives a passphrase, so the request stays pending until it is answered
        // below.
        controller.connect(pair.address(), std::nullopt, std::nullopt, passphrase);
        if (admission == Admission::approval) {
            ASSERT_TRUE(pair.until([&] { return host.pendingIncomingRequest.value().has_value(); }));
            ASSERT_TRUE(pair.until([&] { return controller.isAwaitingHostApproval.value(); }));
            // People on both sides compare this code before approving, so it must already be the
            // same while the request is pending.
            EXPECT_EQ(controller.pendingOutgoingSAS.value(), host.pendingIncomingRequest.value()->sasCode);
            EXPECT_EQ(controller.connectionStatusDetail.value(),
                "Waiting for approval on Engine Host (SAS: " + controller.pendingOutgoingSAS.value() + ")");
            host.respondToIncomingRequest(true, false);
        }
        ASSERT_TRUE(pair.connected());
        EXPECT_EQ(controller.activeRole.value(), Role::controller);
        EXPECT_EQ(controller.activePeerID.value(), pair.host.identity->deviceID());
        EXPECT_EQ(controller.activePeerName.value(), "Engine Host");
        EXPECT_EQ(controller.connectionStatusDetail.value(), "Connected");
        EXPECT_FALSE(controller.isAwaitingHostApproval.value());
        // The host's code may arrive after its state says connected; waiting for it keeps the
        // comparison below from reading an empty string.
        ASSERT_TRUE(pair.until([&] { return !host.telemetry.value().sasCode.empty(); }));
        EXPECT_EQ(controller.telemetry.value().sasCode, host.telemetry.value().sasCode);
        EXPECT_TRUE(controller.telemetry.value().encrypted);
        EXPECT_EQ(controller.telemetry.value().resolution, "320\u00d7240");
        EXPECT_EQ(controller.telemetry.value().mode, ConnectionMode::directLAN);
        EXPECT_TRUE(pair.controller.audited("Connected to host (SAS " + controller.pendingOutgoingSAS.value() + ")"));
        // The host's device is saved with its key, and the session is in the history.
        const auto& devices = pair.controller.deviceStore->savedDevices();
        // The controller was given only an address, so the ID and key looked up here must have
        // come from the host during the connection.
        const auto saved = std::find_if(devices.begin(), devices.end(),
            [&](const RemoteDevice& device) { return device.id == pair.host.identity->deviceID(); });
        // Stops the test if the device is missing, since the next lines dereference the iterator.
        ASSERT_NE(saved, devices.end());
        EXPECT_EQ(saved->publicKeyBase64.value_or(""), pair.host.identity->publicKeyBase64());
        EXPECT_EQ(saved->directHost.value_or(""), "127.0.0.1");
        ASSERT_EQ(pair.controller.deviceStore->sessionHistory().size(), 1U);
        EXPECT_EQ(
            pair.controller.deviceStore->sessionHistory()[0].direction, SessionRecord::SessionDirection::outgoing);

        // The host's screen is decoded and published.
        ASSERT_TRUE(pair.until([&] { return controller.latestFrame.value() != nullptr; }));
        const auto picture = controller.latestFrame.value();
        const auto& image = *picture;
        ASSERT_EQ(image.width, 320);
        // One pixel from the centre of each quadrant is enough to notice a mirrored, swapped or
        // blank picture. The centres lie away from the colour edges, and the tolerance of 12
        // leaves room for lossy video coding.
        for (int index = 0; index < 4; ++index) {
            const auto [x, y] = test::quadrantCentre(image.width, image.height, index);
            EXPECT_LE(test::channelDistance(
                          test::pixelAt(image, x, y), test::quadrantColours.at(static_cast<std::size_t>(index))),
                12)
                << index;
        }

        // The controller ends it; the host hears of it and nothing reconnects.
        controller.disconnect("Viewer closed");
        // The controller's reason travels to the host and appears in the host's own audit entry,
        // so this also checks that the message arrived before the connection closed.
        ASSERT_TRUE(pair.until([&] { return host.connectionState.value() == DeviceStatus::offline; }));
        EXPECT_TRUE(pair.host.audited("Session ended: Viewer closed"));
        EXPECT_EQ(controller.connectionState.value(), DeviceStatus::offline);
        EXPECT_EQ(controller.activeRole.value(), Role::idle);
        EXPECT_EQ(controller.reconnectAttempts(), 0);
    }
}

// The saved record carries the host's real ID but a newly generated key, so the key the host
// presents cannot match it. The passphrase is right on both sides, which leaves the key as the
// reason for the failure.
TEST(SessionController, APinnedKeyThatDiffersIsRefusedBeforeAnyProof)
{
    EnginePair pair;
    auto& controller = *pair.controller.engine;
    pair.host.setPassphrase("long enough pass");
    RemoteDevice saved;
    saved.id = pair.host.identity->deviceID();
    saved.name = "Studio";
    saved.directHost = "127.0.0.1";
    saved.directPort = pair.host.port();
    saved.publicKeyBase64 = base64::encode(crypto::Ed25519PrivateKey::generate().publicKeyRaw()); // another key
    pair.controller.deviceStore->upsertDevice(saved);
    // Connecting by ID rather than by address makes the controller look up the saved record, and
    // with it the pinned key, host and port.
    controller.connect(saved.id, std::nullopt, std::nullopt, std::string("long enough pass"));
    ASSERT_TRUE(pair.until([&] { return controller.connectionState.value() == DeviceStatus::error; }));
    EXPECT_EQ(controller.lastErrorMessage.value().value_or(""), "Host identity key verification failed");
    EXPECT_TRUE(pair.controller.audited("Host identity key mismatch (possible MITM)"));
    // The host never saw an auth: no session, no failed attempt.
    EXPECT_TRUE(pair.host.limiter->isAllowed(pair.controller.identity->deviceID(), pair.host.clock->now()));
    EXPECT_EQ(pair.host.engine->connectionState.value(), DeviceStatus::offline);
    EXPECT_EQ(controller.activeRole.value(), Role::idle);
}

TEST(SessionController, ARefusalIsShownAndNotRetried)
{
    EnginePair pair;
    auto& controller = *pair.controller.engine;
    // Reconnecting is switched on so that the missing retry follows from the refusal and not from
    // the setting.
    pair.controller.settings->autoReconnect.set(true);
    controller.connect(pair.address());
    ASSERT_TRUE(pair.until([&] { return pair.host.engine->pendingIncomingRequest.value().has_value(); }));
    pair.host.engine->respondToIncomingRequest(false, false);
    ASSERT_TRUE(pair.until([&] { return controller.connectionState.value() == DeviceStatus::error; }));
    EXPECT_EQ(controller.lastErrorMessage.value().value_or(""), "Denied by host user");
    // Ten seconds is twice the longest reconnection delay of 5 s, so a retry that had been
    // scheduled would show by now.
    pair.controller.scheduler->advance(10s);
    pair.controller.runMain();
    EXPECT_EQ(controller.connectionState.value(), DeviceStatus::error);
    EXPECT_EQ(controller.reconnectAttempts(), 0);
    EXPECT_EQ(controller.activeRole.value(), Role::idle);
}

TEST(SessionController, BlankTargetsAndSilentHostsFail)
{
    EngineHarness controllerHarness(controllerOptions());
    auto& controller = *controllerHarness.engine;
    controller.connect(" \n ");
    controllerHarness.runMain();
    // Blank input is rejected before any attempt starts: the message is set, but the state stays
    // offline instead of turning to error.
    EXPECT_EQ(controller.lastErrorMessage.value().value_or(""), "Please enter a valid Device ID or host:port.");
    EXPECT_EQ(controller.connectionState.value(), DeviceStatus::offline);

    // A listener that accepts and never answers: the hello waits at most the answer limit.
    boost::asio::io_context context;
    // Port 0 lets the system pick a free port, which is read back for the target below.
    boost::asio::ip::tcp::acceptor silent(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    controller.connect("127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
    boost::asio::ip::tcp::socket accepted(context);
    // This blocks until the controller's connection arrives. It can do so because the engine
    // connects in the background, without runMain being called here.
    silent.accept(accepted);
    // Five bytes make up the header of a frame, and the first of them is the frame's kind.
    std::array<std::uint8_t, 5> header{};
    boost::asio::read(accepted, boost::asio::buffer(header)); // the hello: its limit is running
    EXPECT_EQ(header[0], static_cast<std::uint8_t>(WireFrameKind::handshakeHello));
    ASSERT_TRUE(
        controllerHarness.until([&] { return controller.connectionState.value() == DeviceStatus::connecting; }));
    // After 29 s the attempt must still be waiting, and after 31 s in all it must have failed, so
    // the limit is held between the two.
    controllerHarness.scheduler->advance(29s);
    controllerHarness.runMain();
    EXPECT_EQ(controller.connectionState.value(), DeviceStatus::connecting);
    controllerHarness.scheduler->advance(2s);
    ASSERT_TRUE(controllerHarness.until([&] { return controller.connectionState.value() == DeviceStatus::error; }));
    EXPECT_EQ(controller.lastErrorMessage.value().value_or(""), "The host did not answer in time");
}

// Both events replace a session that was still connected, after a fixed delay of their own: 2500
// ms for a wake and 1800 ms for a new network path. Neither raises the count of attempts, unlike a
// stalled session.
TEST(SessionController, WakeAndNetworkChangesReconnectOnce)
{
    enum class Event { wake, newPath };
    for (const auto event : {Event::wake, Event::newPath}) {
        SCOPED_TRACE(static_cast<int>(event));
        EnginePair pair;
        auto& controller = *pair.controller.engine;
        pair.controller.settings->autoReconnect.set(true);
        pair.trustController();
        controller.connect(pair.address());
        ASSERT_TRUE(pair.connected());
        // The host's record of the first session must exist before the event, so that a count of
        // two later means one new session.
        ASSERT_TRUE(pair.until([&] { return pair.hostSessions() == 1; }));
        const auto delay = event == Event::wake ? 2500ms : 1800ms;
        switch (event) {
        case Event::wake:
            pair.systemEvents->wake();
            break;
        case Event::newPath:
            pair.pathMonitor->setPath({NetworkPathStatus::satisfied, {{"wlan0", NetworkInterfaceType::wifi}}});
            break;
        }
        ASSERT_TRUE(pair.until([&] { return controller.connectionState.value() == DeviceStatus::reconnecting; }));
        EXPECT_EQ(controller.connectionStatusDetail.value(),
            "M\u1ea1ng v\u1eeba kh\u00f4i ph\u1ee5c \u2014 \u0111ang t\u1ef1 \u0111\u1ed9ng k\u1ebft n\u1ed1i "
            "l\u1ea1i\u2026");
        // The role stays controller while a reconnection is due; it returns to idle only when a
        // session has ended for good.
        EXPECT_EQ(controller.activeRole.value(), Role::controller);
        // Stopping 1 ms short shows that the reconnection does not start early. For a wake the
        // scheduler moves 2499 ms, the state is still reconnecting, and the last millisecond
        // starts the new session.
        pair.controller.scheduler->advance(delay - 1ms);
        pair.controller.runMain();
        EXPECT_EQ(controller.connectionState.value(), DeviceStatus::reconnecting);
        pair.controller.scheduler->advance(1ms);
        ASSERT_TRUE(pair.until([&] { return pair.hostSessions() == 2; }));
        ASSERT_TRUE(pair.connected());
        // The dropped session was ended once, to be reconnected, and one new session runs.
        EXPECT_EQ(controller.reconnectAttempts(), 0);
        const auto& history = pair.controller.deviceStore->sessionHistory();
        ASSERT_EQ(history.size(), 2U);
        // The history lists the newest session first, so index 1 is the dropped one and index 0
        // the one now running.
        EXPECT_EQ(history[1].status, "reconnecting");
        EXPECT_EQ(history[0].status, "active");
    }
}

TEST(SessionController, AStalledSessionIsEndedAndComesBack)
{
    // A host without a screen to send: only pongs come from it, and only when pinged.
    EngineHarness::Options quietHost;
    ScreenCaptureEngine::Environment capture;
    // The factory throws as a system without screen capture permission would, so no video frame
    // reaches the controller to count as a sign of life.
    capture.sourceFactory = []() -> std::unique_ptr<CaptureSource> { throw CaptureError::permissionDenied(); };
    quietHost.capture = capture;
    EnginePair pair(quietHost);
    auto& controller = *pair.controller.engine;
    pair.controller.settings->autoReconnect.set(true);
    pair.trustController();
    controller.connect(pair.address());
    ASSERT_TRUE(pair.connected());
    // Eleven silent seconds pass before the first tick runs: it finds the session stalled
    // and sends no ping.
    pair.controller.clock->advance(11s);
    pair.controller.scheduler->advance(1ms);
    ASSERT_TRUE(pair.controller.audited("Session ended: Connection stalled (>10s silent) \u2014 auto-reconnecting"));
    ASSERT_TRUE(pair.until([&] { return controller.connectionState.value() == DeviceStatus::reconnecting; }));
    // The text shows the running attempt and the maximum, 1/15, and must agree with the counter
    // below.
    EXPECT_EQ(controller.connectionStatusDetail.value(),
        "\u0110ang t\u1ef1 \u0111\u1ed9ng k\u1ebft n\u1ed1i l\u1ea1i\u2026 (l\u1ea7n 1/15)");
    EXPECT_EQ(controller.reconnectAttempts(), 1);
    // The first attempt is due after 1500 ms; once it has connected, the counter starts again from
    // zero.
    pair.controller.scheduler->advance(1500ms);
    ASSERT_TRUE(pair.until([&] { return pair.hostSessions() == 2; }));
    ASSERT_TRUE(pair.connected());
    EXPECT_EQ(controller.reconnectAttempts(), 0);
}

TEST(SessionController, TheHostEndingTheSessionIsNotRetried)
{
    EnginePair pair;
    auto& controller = *pair.controller.engine;
    // With reconnecting switched on, staying offline shows that an end announced by the host is
    // treated as final, unlike a stall.
    pair.controller.settings->autoReconnect.set(true);
    pair.trustController();
    controller.connect(pair.address());
    ASSERT_TRUE(pair.connected());
    pair.host.engine->disconnect("Host stopped sharing");
    ASSERT_TRUE(pair.until([&] { return controller.connectionState.value() == DeviceStatus::offline; }));
    EXPECT_TRUE(pair.controller.audited("Session ended: Host stopped sharing"));
    EXPECT_EQ(controller.activeRole.value(), Role::idle);
    pair.controller.scheduler->advance(10s);
    pair.controller.runMain();
    EXPECT_EQ(controller.connectionState.value(), DeviceStatus::offline);
    EXPECT_EQ(controller.reconnectAttempts(), 0);
    // The host still has a single session in its history, so no second connection was made
    // unnoticed.
    EXPECT_EQ(pair.hostSessions(), 1U);
}

// The delay grows by 1500 ms with each attempt and is capped at 5000 ms. The third attempt waits 3
// x 1500 = 4500 ms; the fourth would wait 6000 ms and gets 5000 ms instead.
TEST(SessionController, ReconnectionDelaysGrowToFiveSeconds)
{
    const std::vector<Duration> expected{1500ms, 3000ms, 4500ms, 5000ms, 5000ms};
    for (std::size_t attempt = 0; attempt < expected.size(); ++attempt) {
        // Attempts are counted from 1 while the list starts at index 0, hence the added one.
        EXPECT_EQ(ReconnectPolicy::delayFor(static_cast<int>(attempt) + 1), expected[attempt]);
    }
    // The cap still holds at attempt 15, the maximum shown in the status text.
    EXPECT_EQ(ReconnectPolicy::delayFor(15), 5000ms);
}

} // namespace
} // namespace zr
