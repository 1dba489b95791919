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

// The viewer's toolbar in such a window: its exit button, its quality button and a point
// inside the quality menu once open, its files button; the toolbar's width follows its texts.
struct Toolbar {
    const char* exit;
    const char* quality;
    const char* qualityMenu;
    const char* files;
};
constexpr Toolbar toolbarEn{"197+35", "786 35", "846+160", "1006 35"};
constexpr Toolbar toolbarVi{"183+35", "790 35", "850+160", "1018 35"};
// The status card while an attempt connects: the band of its detail line, and that line's
// inked width in each language.
constexpr const char* connectingDetailLine = "400x30+440+398";
constexpr int connectingDetailWidthEn = 241;
constexpr int connectingDetailWidthVi = 257;
// The sidebar's Home row, and the dot of the dashboard's listener pill (emerald while online).
constexpr const char* homeRow = "69 95";
constexpr const char* listenerDot = "890+115";

// The sidebar's own colour at a point inside it, while nothing covers it.
bool sidebarShows(const std::function<std::string(const std::string&)>& x)
{
    const auto pixel = x("import -window root -crop 1x1+40+400 txt:-");
    return pixel.find("srgb(14,15,18)") != std::string::npos;
}

class DashboardProgramTest : public AppProgramTest, public ::testing::WithParamInterface<const char*> { };

TEST_P(DashboardProgramTest, QuickConnectTypedOnTheDashboardOpensTheViewer)
{
    const std::string language = GetParam();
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

    writeSettings(language);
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

    // The viewer's toolbar, then its quality menu, drawn in the theme with each title whole.
    const auto& places = language == "vi" ? toolbarVi : toolbarEn;
    const auto pixelIs = [&](const std::string& at, const std::function<bool(int, int, int)>& wanted) {
        const auto text = x("import -window root -crop 1x1+" + at + " txt:-");
        const auto start = text.find("srgb(");
        int r = 0;
        int g = 0;
        int b = 0;
        return start != std::string::npos
            && std::sscanf(text.c_str() + start, "srgb(%d,%d,%d)", &r, &g, &b) == 3 // NOLINT(cert-err34-c)
            && wanted(r, g, b);
    };
    const auto ruby = [](int r, int g, int) { return r > 180 && g < 90; };
    const auto dark = [](int r, int g, int b) { return r < 60 && g < 60 && b < 60; };
    ASSERT_TRUE(eventually([&] {
        pump();
        return pixelIs(places.exit, ruby);
    })) << programLog();
    x(std::string("xdotool mousemove ") + places.quality + " click 1");
    EXPECT_TRUE(eventually([&] {
        pump();
        return pixelIs(places.qualityMenu, dark);
    })) << programLog();
    screenshot("viewer-quality-menu-" + language + ".png");
    x("xdotool key Escape");

    // Files keeps the session; the dashboard's card of the host offers Open Viewer and Stop.
    x(std::string("xdotool mousemove ") + places.files + " click 1");
    ASSERT_TRUE(eventually([&] {
        pump();
        return sidebarShows(run);
    })) << programLog();
    x(std::string("xdotool mousemove ") + homeRow + " click 1");
    EXPECT_TRUE(eventually([&] {
        pump();
        return pixelIs(listenerDot, [](int r, int g, int) { return r < 80 && g > 150; });
    })) << programLog();
    screenshot("dashboard-device-card-" + language + ".png");

    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    EXPECT_TRUE(program->exitedCleanly()) << programLog();
    EXPECT_TRUE(eventually([&] {
        pump();
        return host.engine->connectionState.value() == DeviceStatus::offline;
    }));
}

// While an attempt is under way, the status card tells what the engine does in the chosen
// language: its detail line is the engine's status worded from the string tables. The host
// here takes the connection and never answers, so the attempt stays at its first step.
TEST_P(DashboardProgramTest, StatusCardSpeaksTheChosenLanguage)
{
    const std::string language = GetParam();
    std::uint16_t silentPort = 0;
    const int silent = loopbackListener(silentPort);
    const auto port = std::to_string(silentPort);

    writeSettings(language);
    auto program = startProgram();
    const auto window = showMainWindow(*program);
    ASSERT_FALSE(window.empty());
    const auto run = [this](const std::string& command) { return x(command); };
    ASSERT_TRUE(eventually([&] { return sidebarShows(run); })) << programLog();
    x(std::string("xdotool mousemove ") + targetField + " click 1");
    x("xdotool type --delay 15 '127.0.0.1:" + port + "'");
    x(std::string("xdotool mousemove ") + connectButton + " click 1");
    ASSERT_TRUE(eventually([&] { return !sidebarShows(run); })) << programLog();
    // "Connecting directly to 127.0.0.1:<port>…" and its Vietnamese wording differ in width by
    // more than the port's digits can.
    const int wanted = language == "vi" ? connectingDetailWidthVi : connectingDetailWidthEn;
    int width = 0;
    EXPECT_TRUE(eventually([&] {
        const auto inked = x("import -window root png:- | convert - -crop " + std::string(connectingDetailLine)
            + " +repage -bordercolor '#0E0F12' -border 1 -fuzz 20% -trim -format %w info:-");
        return std::sscanf(inked.c_str(), "%d", &width) == 1 && std::abs(width - wanted) <= 5; // NOLINT(cert-err34-c)
    })) << "the detail line, "
        << width << " wide, is not in the chosen language";
    screenshot("status-card-connecting-" + language + ".png");

    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    EXPECT_TRUE(program->exitedCleanly(std::chrono::seconds(5))) << programLog();
    ::close(silent);
}

INSTANTIATE_TEST_SUITE_P(Languages, DashboardProgramTest, ::testing::Values("en", "vi"),
    [](const auto& testInfo) { return std::string(testInfo.param); });

} // namespace
} // namespace zr::test
