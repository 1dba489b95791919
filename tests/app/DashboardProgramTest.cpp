// The dashboard of the real program, driven as a person would: a device ID typed into Quick
// Connect with the host's unattended passphrase, then Connect; a second engine on loopback is
// the host, and the viewer covers the window once the session is up.

#include "AppProgram.h"
#include "support/EngineHarness.h"

namespace zr::test {
namespace {

// Where the dashboard's controls sit in a 1280 by 800 window at the screen's corner: the two
// cards are stacked at this width, Quick Connect second.
constexpr const char* targetField = "550 337";
constexpr const char* passphraseField = "560 381";
constexpr const char* connectButton = "898 337";

// The sidebar's own colour at a point inside it, while nothing covers it.
bool sidebarShows(const std::function<std::string(const std::string&)>& x)
{
    const auto pixel = x("import -window root -crop 1x1+40+400 txt:-");
    return pixel.find("srgb(14,15,18)") != std::string::npos;
}

TEST_F(AppProgramTest, QuickConnectTypedOnTheDashboardOpensTheViewer)
{
    const std::string passphrase = "correct horse battery";
    EngineHarness host;
    host.setPassphrase(passphrase);
    const auto pump = [&] {
        host.runMain();
        host.pace();
    };
    ASSERT_TRUE(eventually([&] {
        pump();
        return host.engine->isHostListenerRunning.value();
    }));

    writeSettings("en");
    auto program = startProgram();
    const auto window = showMainWindow(*program);
    ASSERT_FALSE(window.empty());
    const auto run = [this](const std::string& command) { return x(command); };
    ASSERT_TRUE(eventually([&] { return sidebarShows(run); }))
        << x("import -window root -crop 1x1+40+400 txt:-") << x("xdotool getwindowgeometry " + window);

    // Connect stays disabled for an empty target: clicking it starts nothing.
    x(std::string("xdotool mousemove ") + connectButton + " click 1");
    x(std::string("xdotool mousemove ") + targetField + " click 1");
    x("xdotool type --delay 15 '127.0.0.1:" + std::to_string(host.port()) + "'");
    x(std::string("xdotool mousemove ") + passphraseField + " click 1");
    x("xdotool type --delay 15 '" + passphrase + "'");
    screenshot("dashboard-quick-connect-typed.png");
    EXPECT_EQ(host.engine->connectionState.value(), DeviceStatus::offline);
    x(std::string("xdotool mousemove ") + connectButton + " click 1");

    ASSERT_TRUE(eventually([&] {
        pump();
        return host.engine->connectionState.value() == DeviceStatus::connected
            && host.engine->activeRole.value() == RemoteSessionEngine::Role::host;
    })) << programLog();
    // Admitted by the passphrase, not by the host's user.
    EXPECT_FALSE(host.engine->pendingIncomingRequest.value().has_value());
    EXPECT_TRUE(eventually([&] {
        pump();
        return !sidebarShows(run);
    })) << programLog();
    screenshot("dashboard-viewer-open.png");

    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    EXPECT_TRUE(program->exitedCleanly(std::chrono::seconds(5))) << programLog();
    EXPECT_TRUE(eventually([&] {
        pump();
        return host.engine->connectionState.value() == DeviceStatus::offline;
    }));
}

} // namespace
} // namespace zr::test
