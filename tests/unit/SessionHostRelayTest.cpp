#include <gtest/gtest.h>

#include "Network/FrameTransport.h"
#include "Network/RelayClient.h"
#include "support/EngineHarness.h"
#include "support/Loopback.h"
#include "support/RelayTestServer.h"
#include "support/RelayedControllers.h"
#include "support/ScriptedController.h"
#include "support/Sync.h"

namespace zr {
namespace {

using test::EngineHarness;
using test::ScriptedController;

using test::TunnelBridge;

TEST(SessionHostRelay, AControllerIsAdmittedThroughAnIncomingRelayTunnel)
{
    test::RelayTestServer relay;
    EngineHarness::Options options;
    options.startAgent = false;
    EngineHarness host(options);
    const auto relaySettings = relay.settings(test::RelayCarrier::tcp);
    host.settings->relayHost.set(relaySettings.relayHost);
    host.settings->relayPort.set(relaySettings.relayPort);
    host.settings->relayUseTLS.set(false);
    host.settings->relayEnabled.set(true);
    host.settings->allowIncomingConnections.set(false); // no listener needed; set again below
    host.engine->startHostAgent();
    ASSERT_TRUE(test::eventually([&] { return relay.isRegistered(host.identity->deviceID()); }));
    host.settings->allowIncomingConnections.set(true);

    // The controller's side: its own relay client asks for a tunnel to the host.
    const std::string controllerID = DeviceIdentityManager::deriveDeviceID(Bytes(32, 9));
    auto controllerRelay = RelayClient::create({
        .mainQueue = host.mainQueue,
        .settings = [relaySettings] { return relaySettings; },
        .identity =
            [controllerID] {
                return RelayDeviceIdentity{controllerID, "S0VZLQ=="};
            },
        .clock = host.clock,
        .scheduler = host.scheduler,
        .pool = &host.pool,
    });
    controllerRelay->start();
    ASSERT_TRUE(test::eventually([&] { return controllerRelay->isControlConnected(); }));
    test::EventQueue<std::optional<RelayClient::TunnelGrant>> grants;
    controllerRelay->requestTunnel(host.identity->deviceID(), [&](const RelayClient::TunnelResult& result) {
        const auto* grant = std::get_if<RelayClient::TunnelGrant>(&result);
        grants.push(grant != nullptr ? std::optional(*grant) : std::nullopt);
    });
    auto grant = grants.pop();
    ASSERT_TRUE(grant && *grant);
    test::EventQueue<std::shared_ptr<SessionTransport>> joined;
    controllerRelay->openRelayTunnel((*grant)->tunnelID, (*grant)->sessionToken, RelayControlPacket::controllerRole,
        [&](const RelayClient::OpenTunnelResult& result) {
            const auto* transport = std::get_if<std::shared_ptr<SessionTransport>>(&result);
            joined.push(transport != nullptr ? *transport : nullptr);
        });
    auto tunnel = joined.pop();
    ASSERT_TRUE(tunnel && *tunnel);

    test::LoopbackAcceptor acceptor(host.pool);
    ScriptedController controller(host.pool, acceptor.port());
    TunnelBridge bridge{*tunnel, FrameTransport::create(acceptor.accept(), "bridge", host.pool)};
    bridge.start();

    host.trust(controller.deviceID(), "Remote Viewer", controller.identityPublicKeyBase64());
    auto result = controller.handshake();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->accepted);
    ASSERT_TRUE(host.until([&] { return host.engine->connectionState.value() == DeviceStatus::connected; }));
    EXPECT_EQ(host.engine->telemetry.value().mode, ConnectionMode::relayWAN);
    ASSERT_TRUE(host.until([&] { return host.deviceStore->sessionHistory().size() == 1; }));
    EXPECT_EQ(host.deviceStore->sessionHistory()[0].mode, ConnectionMode::relayWAN);

    // The tunnel closing ends the session.
    controller.close();
    EXPECT_TRUE(host.audited("Session ended: Peer disconnected"));
    controllerRelay->stop();
}

} // namespace
} // namespace zr
