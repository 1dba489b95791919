#include <gtest/gtest.h>

#include <algorithm>

#include "support/EngineHarness.h"
#include "support/ScriptedController.h"

namespace zr {
namespace {

using test::EngineHarness;
using test::ScriptedController;

long endedEvents(EngineHarness& harness)
{
    const auto messages = harness.auditMessages();
    return std::count_if(messages.begin(), messages.end(),
        [](const std::string& message) { return message.rfind("Session ended: ", 0) == 0; });
}

bool logged(EngineHarness& harness, const std::string& message)
{
    const auto messages = harness.auditMessages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

void startTrustedSession(EngineHarness& host, ScriptedController& controller)
{
    host.trust(controller.deviceID(), "Controller", controller.identityPublicKeyBase64());
    ASSERT_TRUE(controller.handshake().value_or(HandshakeResult{}).accepted);
    ASSERT_TRUE(host.until([&] { return host.engine->connectionState.value() == DeviceStatus::connected; }));
}

TEST(SessionTeardown, EachSessionEndsExactlyOnce)
{
    EngineHarness host;
    ScriptedController controller(host.pool, host.port());
    startTrustedSession(host, controller);

    host.engine->disconnect("First end");
    host.engine->disconnect("Second end");
    EXPECT_TRUE(controller.waitClosed());
    ASSERT_TRUE(host.until([&] {
        const auto& history = host.deviceStore->sessionHistory();
        return !history.empty() && history[0].endedAt.has_value();
    }));
    EXPECT_EQ(endedEvents(host), 1);
    EXPECT_TRUE(host.audited("Session ended: First end"));
    EXPECT_FALSE(logged(host, "Session ended: Second end"));
    EXPECT_EQ(host.deviceStore->sessionHistory()[0].status, "First end");

    // The next session is ended again, once.
    controller.reconnect(host.port());
    startTrustedSession(host, controller);
    controller.close();
    ASSERT_TRUE(host.until([&] { return host.engine->connectionState.value() == DeviceStatus::offline; }));
    host.engine->disconnect("Too late");
    host.runMain();
    EXPECT_EQ(endedEvents(host), 2);
    EXPECT_TRUE(host.audited("Session ended: Peer disconnected"));
    EXPECT_FALSE(logged(host, "Session ended: Too late"));
}

TEST(SessionTeardown, WithNoSessionNothingIsEnded)
{
    EngineHarness host;
    host.engine->disconnect("Nothing to end");
    host.runMain();
    EXPECT_EQ(endedEvents(host), 0);
    EXPECT_EQ(host.engine->connectionState.value(), DeviceStatus::offline);
    EXPECT_EQ(host.engine->activeRole.value(), RemoteSessionEngine::Role::idle);
}

} // namespace
} // namespace zr
