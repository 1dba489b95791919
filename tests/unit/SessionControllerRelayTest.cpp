/*
 * Connects a controller engine to a host engine through one test relay, first over TCP and then
 * over WSS, and checks that the session returns after the relay drops it. The fixture points both
 * engines at the relay and waits until both are registered, because a connection by device ID
 * needs the host to be known there. From then on the test polls, running both main queues before
 * each look at the state.
 */
#include <gtest/gtest.h>

#include "Support/Text.h"
#include "support/EngineHarness.h"
#include "support/RelayTestServer.h"
#include "support/Sync.h"
#include "support/TestTls.h"

namespace zr {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using test::RelayCarrier;
using test::withoutListener;

// A host and a controller engine registered with one test relay over `carrier`.
class SessionControllerRelayTest : public ::testing::TestWithParam<RelayCarrier> {
protected:
    // Made once for the suite and before any fixture exists, because the fixture's member
    // initialisers already read the file paths.
    static void SetUpTestSuite() { certificates = std::make_unique<test::TestCertificates>("IP:127.0.0.1"); }
    static void TearDownTestSuite() { certificates.reset(); }

    void SetUp() override
    {
        for (auto* side : {&host, &controller}) {
            const auto relay = server.settings(GetParam());
            side->settings->relayHost.set(relay.relayHost);
            side->settings->relayPort.set(relay.relayPort);
            side->settings->relayUseTLS.set(relay.relayUseTLS);
            side->settings->relayEnabled.set(true);
            side->settings->autoReconnect.set(true);
        }
        controller.settings->deviceDisplayName.set("Viewer");
        host.engine->startHostAgent();
        controller.engine->relayClient()->start();
        ASSERT_TRUE(test::eventually([&] {
            return server.isRegistered(host.identity->deviceID())
                && server.isRegistered(controller.identity->deviceID());
        }));
        // With the controller's key trusted in advance, the host admits it without a passphrase or
        // a request to answer.
        host.trust(controller.identity->deviceID(), "Viewer", controller.identity->publicKeyBase64());
    }

    bool until(const std::function<bool()>& condition)
    {
        return test::eventually([&] {
            host.runMain();
            controller.runMain();
            host.pace();
            return condition();
        });
    }

    bool bothConnected()
    {
        return until([&] {
            return controller.engine->connectionState.value() == DeviceStatus::connected
                && host.engine->connectionState.value() == DeviceStatus::connected;
        });
    }

    inline static std::unique_ptr<test::TestCertificates> certificates;
    // Members are built from top to bottom and destroyed in reverse: the test CA is in place
    // before the server and engines start, and both engines are gone before the relay is.
    test::ScopedTrustStore trust{certificates->caFile()};
    test::RelayTestServer server{
        {.certFile = certificates->serverCertFile(), .keyFile = certificates->serverKeyFile()}};
    EngineHarness host{withoutListener()};
    EngineHarness controller{withoutListener()};
};

TEST_P(SessionControllerRelayTest, ConnectsByDeviceIDAndComesBackAfterTheTunnelDrops)
{
    auto& engine = *controller.engine;
    // The blank, the newline and the lower-case letters make this connect depend on the input
    // being trimmed and matched in any case.
    engine.connect(" " + asciiLowercased(host.identity->deviceID()) + "\n");
    ASSERT_TRUE(bothConnected());
    EXPECT_EQ(engine.telemetry.value().mode, ConnectionMode::relayWAN);
    EXPECT_EQ(engine.telemetry.value().sasCode, host.engine->telemetry.value().sasCode);
    EXPECT_EQ(engine.activePeerID.value(), host.identity->deviceID());

    // The relay drops every connection: the session ends and the controller comes back
    // through the relay after the first reconnection delay.
    server.dropAll();
    ASSERT_TRUE(until([&] { return engine.connectionState.value() == DeviceStatus::reconnecting; }));
    EXPECT_EQ(engine.reconnectAttempts(), 1);
    // Both relay clients come back on their own schedule, the reconnection on the engine's.
    ASSERT_TRUE(test::eventually([&] {
        host.runMain();
        controller.runMain();
        // Steps of 100 ms let the relay clients' timers and the engine's 1500 ms first delay
        // interleave; that delay takes fifteen rounds.
        host.scheduler->advance(100ms);
        controller.scheduler->advance(100ms);
        // Two sessions in the host's history show that the connected states belong to the new
        // session and are not left over from the first.
        return host.deviceStore->sessionHistory().size() >= 2
            && engine.connectionState.value() == DeviceStatus::connected
            && host.engine->connectionState.value() == DeviceStatus::connected;
    }));
    EXPECT_EQ(engine.reconnectAttempts(), 0);
}

INSTANTIATE_TEST_SUITE_P(Carriers, SessionControllerRelayTest, ::testing::Values(RelayCarrier::tcp, RelayCarrier::wss),
    [](const ::testing::TestParamInfo<RelayCarrier>& row) {
        return row.param == RelayCarrier::tcp ? std::string("tcp") : std::string("wss");
    });

} // namespace
} // namespace zr
