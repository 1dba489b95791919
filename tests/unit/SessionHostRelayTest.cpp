#include <gtest/gtest.h>

#include "support/EngineHarness.h"
#include "support/RelayTestServer.h"
#include "support/RelayedControllers.h"
#include "support/ScriptedController.h"
#include "support/Sync.h"

namespace zr {
namespace {

using test::EngineHarness;

TEST(SessionHostRelay, AControllerIsAdmittedThroughAnIncomingRelayTunnel)
{
    test::RelayTestServer relay;
    EngineHarness::Options options;
    options.startAgent = false;
    EngineHarness host(options);
    host.settings->allowIncomingConnections.set(false); // no listener needed; set again below
    ASSERT_TRUE(test::hostThroughRelay(host, relay));
    host.settings->allowIncomingConnections.set(true);

    // The controller's side: its own relay client asks for a tunnel to the host and joins it.
    test::RelayedControllers relayed(host, relay);
    auto controller = relayed.connect();
    ASSERT_TRUE(controller);
    host.trust(controller->deviceID(), "Remote Viewer", controller->identityPublicKeyBase64());
    auto result = controller->handshake();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->accepted);
    ASSERT_TRUE(host.until([&] { return host.engine->connectionState.value() == DeviceStatus::connected; }));
    EXPECT_EQ(host.engine->telemetry.value().mode, ConnectionMode::relayWAN);
    ASSERT_TRUE(host.until([&] { return host.deviceStore->sessionHistory().size() == 1; }));
    EXPECT_EQ(host.deviceStore->sessionHistory()[0].mode, ConnectionMode::relayWAN);

    // The tunnel closing ends the session.
    controller->close();
    EXPECT_TRUE(host.audited("Session ended: Peer disconnected"));
}

} // namespace
} // namespace zr
