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
    // The close that follows the first end ends nothing more; the user's second end is
    // acknowledged but leaves the session's record as the first end closed it.
    EXPECT_TRUE(host.audited("Session ended: First end"));
    EXPECT_TRUE(logged(host, "Session ended: Second end"));
    EXPECT_EQ(endedEvents(host), 2);
    EXPECT_EQ(host.deviceStore->sessionHistory()[0].status, "First end");

    // The next session is ended again, once.
    controller.reconnect(host.port());
    startTrustedSession(host, controller);
    controller.close();
    ASSERT_TRUE(host.until([&] { return host.engine->connectionState.value() == DeviceStatus::offline; }));
    EXPECT_TRUE(host.audited("Session ended: Peer disconnected"));
    EXPECT_EQ(endedEvents(host), 3);
    // A user's end after it is written down, and changes nothing of the ended session.
    host.engine->disconnect("Too late");
    host.runMain();
    EXPECT_TRUE(logged(host, "Session ended: Too late"));
    EXPECT_EQ(endedEvents(host), 4);
    EXPECT_EQ(host.deviceStore->sessionHistory().size(), 2U);
    EXPECT_EQ(host.deviceStore->sessionHistory()[0].status, "Peer disconnected");
}

// A user's end always ends, also when nothing is under way: it is written down, and the
// engine is idle and offline afterwards.
TEST(SessionTeardown, WithNoSessionAUsersEndIsStillWrittenDown)
{
    EngineHarness host;
    host.engine->disconnect("Nothing to end");
    host.runMain();
    EXPECT_EQ(endedEvents(host), 1);
    EXPECT_TRUE(logged(host, "Session ended: Nothing to end"));
    EXPECT_EQ(host.engine->connectionState.value(), DeviceStatus::offline);
    EXPECT_EQ(host.engine->activeRole.value(), RemoteSessionEngine::Role::idle);
    EXPECT_TRUE(host.deviceStore->sessionHistory().empty());
}

} // namespace
} // namespace zr
