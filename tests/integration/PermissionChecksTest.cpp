/*
 * Checks both answers of the two permission probes that x11PlatformDefaults supplies: true with a
 * running Xvfb, false for a display name without a server.
 */
#include <gtest/gtest.h>

#include "Platform/PlatformDefaults.h"
#include "support/XvfbServer.h"

namespace zr {
namespace {

TEST(PermissionChecks, AnXvfbWithXTestGrantsBoth)
{
    std::string whyNot;
    // When the server can't start, whyNot carries the reason into the skip or failure message.
    const auto server = test::XvfbServer::start(320, 240, whyNot);
    if (!server) {
        if (test::integrationRequired()) {
            FAIL() << "needs Xvfb: " << whyNot;
        }
        GTEST_SKIP() << "needs Xvfb: " << whyNot;
    }
    const auto machine = x11PlatformDefaults(server->displayName());
    EXPECT_TRUE(machine.screenRecordingWorks());
    EXPECT_TRUE(machine.inputInjectionWorks());
}

TEST(PermissionChecks, WithoutADisplayNeitherIsGranted)
{
    // A display number nothing listens on, as on a session without X.
    const auto machine = x11PlatformDefaults(":4093");
    EXPECT_FALSE(machine.screenRecordingWorks());
    EXPECT_FALSE(machine.inputInjectionWorks());
}

} // namespace
} // namespace zr
