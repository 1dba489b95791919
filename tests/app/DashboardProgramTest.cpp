// The dashboard of the real program, driven as a person would: a device ID typed into Quick
// Connect with the host's unattended passphrase, then Connect; a second engine on loopback is
// the host, and the viewer covers the window once the session is up.

#include <fstream>
#include <iterator>

#include <boost/asio/ip/tcp.hpp>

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
// The dashboard's Host & Password button, and the host set-up sheet's alias field and Save.
constexpr const char* hostSetupButton = "905 196";
constexpr const char* hostAliasField = "640 366";
constexpr const char* hostSetupSave = "811 491";

// The sidebar's own colour at a point inside it, while nothing covers it.
bool sidebarShows(const std::function<std::string(const std::string&)>& x)
{
    const auto pixel = x("import -window root -crop 1x1+40+400 txt:-");
    return pixel.find("srgb(14,15,18)") != std::string::npos;
}

// The dashboard's switch that allows incoming connections, the line under it that says why
// they are not accepted, and that line in the sidebar's status card.
constexpr const char* allowIncomingSwitchEn = "450 233";
constexpr const char* allowIncomingSwitchVi = "412 233";
constexpr const char* listenerReasonLine = "680x22+265+250";
constexpr const char* sidebarReasonLine = "180x32+24+695";

using Run = std::function<std::string(const std::string&)>;

bool pixelMatches(const Run& x, const std::string& at, const std::function<bool(int, int, int)>& wanted)
{
    const auto text = x("import -window root -crop 1x1+" + at + " txt:-");
    const auto start = text.find("srgb(");
    int r = 0;
    int g = 0;
    int b = 0;
    return start != std::string::npos
        && std::sscanf(text.c_str() + start, "srgb(%d,%d,%d)", &r, &g, &b) == 3 // NOLINT(cert-err34-c)
        && wanted(r, g, b);
}

// How many pixels of the band ("WxH+X+Y") are the theme's ruby.
int rubyInk(const Run& x, const std::string& band)
{
    int count = 0;
    for (const auto& line : lines(x("import -window root -crop " + band + " -depth 8 txt:-"))) {
        const auto at = line.find(": (");
        int r = 0;
        int g = 0;
        int b = 0;
        if (at != std::string::npos && std::sscanf(line.c_str() + at, ": (%d,%d,%d)", &r, &g, &b) == 3 // NOLINT
            && r > 150 && g < 90 && b < 120) {
            ++count;
        }
    }
    return count;
}

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

class DashboardProgramTest : public AppProgramTest, public ::testing::WithParamInterface<const char*> {
protected:
    std::string auditText() const
    {
        std::ifstream file(home_ / "data/ZRRemote/security_audit.json");
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }
};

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
        return pixelMatches([&](const std::string& command) { return x(command); }, at, wanted);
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

TEST_P(DashboardProgramTest, AListenerWhosePortIsTakenSaysWhyAndTriesAgainWhenAccessIsTurnedOffAndOn)
{
    const std::string language = GetParam();
    const std::string allowIncomingSwitch = language == "vi" ? allowIncomingSwitchVi : allowIncomingSwitchEn;
    // Another program holds the direct port, on every address.
    boost::asio::io_context context;
    std::optional<boost::asio::ip::tcp::acceptor> taken(std::in_place, context);
    taken->open(boost::asio::ip::tcp::v6());
    ::fcntl(taken->native_handle(), F_SETFD, FD_CLOEXEC); // the program must not hold it too
    taken->bind({boost::asio::ip::tcp::v6(), port_});
    taken->listen();

    writeSettings(language);
    auto program = startProgram();
    const auto window = showMainWindow(*program);
    ASSERT_FALSE(window.empty());
    const auto run = [this](const std::string& command) { return x(command); };
    ASSERT_TRUE(eventually([&] { return sidebarShows(run); })) << programLog();
    // The reason, in the theme's ruby, under the switch and in the sidebar's card.
    const auto reasonShown
        = [&] { return rubyInk(run, listenerReasonLine) > 20 && rubyInk(run, sidebarReasonLine) > 20; };
    EXPECT_TRUE(eventually(reasonShown)) << programLog();
    screenshot("dashboard-listener-port-taken-" + language + ".png");

    // Turned off and on while the port is still taken: tried again, and the reason shows again.
    const auto failures = [&] { return occurrences(auditText(), "Direct listener start failed: "); };
    const auto failedBefore = failures();
    x("xdotool mousemove " + allowIncomingSwitch + " click 1");
    EXPECT_TRUE(eventually([&] { return rubyInk(run, listenerReasonLine) == 0; })) << "the reason stays while off";
    x("xdotool mousemove " + allowIncomingSwitch + " click 1");
    EXPECT_TRUE(eventually([&] { return failures() > failedBefore && reasonShown(); })) << auditText();

    // Once the port is free, off and on again listens.
    taken.reset();
    x("xdotool mousemove " + allowIncomingSwitch + " click 1");
    ASSERT_TRUE(eventually([&] { return rubyInk(run, listenerReasonLine) == 0; }));
    x("xdotool mousemove " + allowIncomingSwitch + " click 1");
    EXPECT_TRUE(eventually([&] {
        return rubyInk(run, listenerReasonLine) == 0 && rubyInk(run, sidebarReasonLine) == 0
            && pixelMatches(run, listenerDot, [](int r, int g, int) { return r < 80 && g > 150; });
    })) << programLog()
        << auditText();
    screenshot("dashboard-listener-listening-" + language + ".png");

    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    EXPECT_TRUE(program->exitedCleanly(std::chrono::seconds(5))) << programLog();
}

// The dashboard's Host & Password opens the host set-up sheet over the window (the sidebar
// dims); its Save stores the alias typed, as it is kept: trimmed and lower-cased.
TEST_P(DashboardProgramTest, HostSetUpSheetOpensFromTheDashboardAndSavesTheAlias)
{
    const std::string language = GetParam();
    writeSettings(language);
    auto program = startProgram();
    ASSERT_FALSE(showMainWindow(*program).empty());
    const auto run = [this](const std::string& command) { return x(command); };
    ASSERT_TRUE(eventually([&] { return sidebarShows(run); })) << programLog();

    x(std::string("xdotool mousemove ") + hostSetupButton + " click 1");
    ASSERT_TRUE(eventually([&] { return !sidebarShows(run); })) << programLog();
    screenshot("host-setup-sheet-" + language + ".png");

    x(std::string("xdotool mousemove ") + hostAliasField + " click 1");
    x("xdotool type --delay 20 ' Studio-Box'");
    x(std::string("xdotool mousemove ") + hostSetupSave + " click 1");
    EXPECT_TRUE(eventually([&] { return sidebarShows(run); })) << "the sheet closes";
    const auto settings = home_ / "config/zrremote/settings.json";
    EXPECT_TRUE(eventually([&] {
        std::ifstream file(settings);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        return text.find(R"("zr.hostAlias": "studio-box")") != std::string::npos
            || text.find(R"("zr.hostAlias":"studio-box")") != std::string::npos;
    })) << programLog();

    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    EXPECT_TRUE(program->exitedCleanly()) << programLog();
}

INSTANTIATE_TEST_SUITE_P(Languages, DashboardProgramTest, ::testing::Values("en", "vi"),
    [](const auto& testInfo) { return std::string(testInfo.param); });

} // namespace
} // namespace zr::test
