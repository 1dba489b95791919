#include <gtest/gtest.h>

#include "Permissions/PermissionManager.h"
#include "support/XvfbServer.h"

namespace zr {
namespace {

TEST(PermissionChecks, AnXvfbWithXTestGrantsBoth)
{
    std::string whyNot;
    const auto server = test::XvfbServer::start(320, 240, whyNot);
    if (!server) {
        if (test::integrationRequired()) {
            FAIL() << "needs Xvfb: " << whyNot;
        }
        GTEST_SKIP() << "needs Xvfb: " << whyNot;
    }
    const auto checks = PermissionManager::x11Checks(server->displayName());
    EXPECT_TRUE(checks.screenRecording());
    EXPECT_TRUE(checks.accessibility());
}

TEST(PermissionChecks, WithoutADisplayNeitherIsGranted)
{
    // A display number nothing listens on, as on a session without X.
    const auto checks = PermissionManager::x11Checks(":4093");
    EXPECT_FALSE(checks.screenRecording());
    EXPECT_FALSE(checks.accessibility());
}

} // namespace
} // namespace zr
