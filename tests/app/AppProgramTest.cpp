// The real program on a private X server: its window, its listener, one instance per user,
// closing the window, SIGTERM, and the tray's quit item. The program runs with a home of its
// own (settings, data, runtime folder) and no session or system bus, so its secrets go to the
// vault and nothing is advertised; the relay is off, so nothing leaves the machine.

#include "AppProgram.h"

namespace zr::test {
namespace {

struct WindowCase {
    const char* language;
    const char* screenshot;
};

void PrintTo(const WindowCase& c, std::ostream* os)
{
    *os << c.language;
}

class AppProgramWindowTest : public AppProgramTest, public ::testing::WithParamInterface<WindowCase> { };

// Without a tray: the window shows the real state, a second launch leaves, closing the window
// keeps the program hosting, and SIGTERM ends it cleanly with the listener closed.
TEST_P(AppProgramWindowTest, HostsWithoutTrayUntilTerminated)
{
    writeSettings(GetParam().language);
    auto program = startProgram();
    ASSERT_TRUE(eventually([&] { return mainWindows().size() == 1 || !program->running(); })) << programLog();
    ASSERT_TRUE(program->running()) << programLog();
    ASSERT_TRUE(eventually([&] { return portAccepts(port_); })) << programLog();
    ASSERT_TRUE(eventually([&] { return windowDrawn(); }));
    screenshot(GetParam().screenshot);

    // A second launch asks the first to come forward and leaves without hosting.
    auto second = startProgram();
    EXPECT_TRUE(second->exitedCleanly(eventTimeout)) << programLog();
    EXPECT_TRUE(program->running());
    EXPECT_EQ(mainWindows().size(), 1U);

    // Closing the window keeps the program and its listener (the window is minimised; with
    // no window manager on this display it stays where it is).
    EXPECT_TRUE(closeMainWindowUntil([&] { return programLog().find("main window minimised") != std::string::npos; }))
        << programLog();
    EXPECT_TRUE(program->running()) << programLog();
    EXPECT_EQ(lines(x("xdotool search --name '^Zorvane$'")).empty(), false);
    EXPECT_TRUE(portAccepts(port_));

    // A request waiting for approval brings the minimised window forward.
    ScriptedController controller(IoPool::shared(), port_);
    controller.sendHello();
    ASSERT_TRUE(controller.readChallenge());
    controller.sendAuth();
    EXPECT_TRUE(eventually([&] {
        return programLog().find("incoming request: main window brought forward") != std::string::npos;
    })) << programLog();

    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    EXPECT_TRUE(program->exitedCleanly()) << programLog();
    EXPECT_FALSE(portAccepts(port_));
    EXPECT_FALSE(std::filesystem::exists(home_ / "run" / ("zorvane-" + std::to_string(::getuid()))));
}

INSTANTIATE_TEST_SUITE_P(Languages, AppProgramWindowTest,
    ::testing::Values(WindowCase{"en", "app-main.png"}, WindowCase{"vi", "app-main-vi.png"}),
    [](const auto& testInfo) { return std::string(testInfo.param.language); });

// With a tray: the program's item sits in it, and its menu's quit item ends the program.
TEST_F(AppProgramTest, TrayQuitItemEndsTheProgram)
{
    writeSettings("en");
    auto tray = startTray();
    auto program = startProgram();
    ASSERT_TRUE(eventually([&] { return portAccepts(port_) || !program->running(); })) << programLog();
    const auto icon = trayIcon();
    ASSERT_FALSE(icon.empty()) << programLog();

    const auto windowsBefore = visibleProgramWindows().size();
    x("xdotool mousemove --window " + icon + " 4 4 click 3");
    ASSERT_TRUE(eventually([&] { return visibleProgramWindows().size() > windowsBefore; }))
        << "the tray menu did not open";
    screenshot("app-tray-menu.png");
    // The quit item is the menu's last.
    x("xdotool key Up Return");
    EXPECT_TRUE(program->exitedCleanly()) << programLog();
    EXPECT_FALSE(portAccepts(port_));
}

// The tray item reads on a light tray as on a dark one: of the pixels of its square, enough
// stand out from the tray's colour.
struct TrayCase {
    const char* name;
    const char* colour;
    int luma; // the tray's
};

void PrintTo(const TrayCase& c, std::ostream* os)
{
    *os << c.name;
}

class TrayLookProgramTest : public AppProgramTest, public ::testing::WithParamInterface<TrayCase> { };

TEST_P(TrayLookProgramTest, TheTrayIconStandsOutFromTheTray)
{
    writeSettings("en");
    auto tray = startTray(GetParam().colour);
    auto program = startProgram();
    ASSERT_TRUE(eventually([&] { return portAccepts(port_) || !program->running(); })) << programLog();
    const auto icon = trayIcon();
    ASSERT_FALSE(icon.empty()) << programLog();
    int standing = 0;
    int all = 0;
    ASSERT_TRUE(eventually([&] {
        standing = 0;
        all = 0;
        // Every pixel of the item's window, as "x,y: (...) #RRGGBB ...".
        for (const auto& line : lines(x("import -window " + icon + " txt:-"))) {
            const auto hash = line.find('#');
            if (line.rfind('#', 0) == 0 || hash == std::string::npos || line.size() < hash + 7) {
                continue;
            }
            const int value = std::stoi(line.substr(hash + 1, 6), nullptr, 16);
            const int luma = (2126 * (value >> 16 & 0xff) + 7152 * (value >> 8 & 0xff) + 722 * (value & 0xff)) / 10000;
            ++all;
            standing += std::abs(luma - GetParam().luma) >= 90 ? 1 : 0;
        }
        return all > 0 && standing * 100 >= all * 15;
    })) << standing
        << " of " << all << " pixels stand out\n"
        << programLog();
    screenshot(std::string("app-tray-") + GetParam().name + ".png");
    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    EXPECT_TRUE(program->exitedCleanly()) << programLog();
}

INSTANTIATE_TEST_SUITE_P(Trays, TrayLookProgramTest,
    ::testing::Values(TrayCase{"light", "0xf2f2f2", 242}, TrayCase{"dark", "0x2d2d30", 45}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A request that waits for approval while the window is hidden to the tray is told of there,
// and a click on the message opens the window.
TEST_F(AppProgramTest, IncomingRequestWhileHiddenIsToldOfInTheTray)
{
    writeSettings("en");
    auto tray = startTray();
    auto program = startProgram();
    ASSERT_TRUE(eventually([&] { return portAccepts(port_) || !program->running(); })) << programLog();
    ASSERT_FALSE(trayIcon().empty()) << programLog();
    ASSERT_EQ(mainWindows().size(), 1U);
    ASSERT_TRUE(closeMainWindowUntil([&] { return mainWindows().empty(); })) << programLog();
    EXPECT_TRUE(program->running());

    const auto windowsBefore = visibleProgramWindows();
    ScriptedController controller(IoPool::shared(), port_);
    controller.sendHello();
    ASSERT_TRUE(controller.readChallenge());
    controller.sendAuth();
    std::string message;
    ASSERT_TRUE(eventually([&] {
        for (const auto& window : visibleProgramWindows()) {
            if (std::find(windowsBefore.begin(), windowsBefore.end(), window) == windowsBefore.end()) {
                message = window;
                return true;
            }
        }
        return false;
    })) << programLog();
    EXPECT_NE(programLog().find("incoming request: told of in the tray"), std::string::npos);
    screenshot("app-tray-message.png");

    x("xdotool mousemove --window " + message + " 20 20 click 1");
    EXPECT_TRUE(eventually([&] { return mainWindows().size() == 1; })) << programLog();
    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    EXPECT_TRUE(program->exitedCleanly()) << programLog();
}

struct StaleCase {
    const char* name;
    bool stillListening; // a hung program that accepts and never answers, or one that is gone
};

void PrintTo(const StaleCase& c, std::ostream* os)
{
    *os << c.name;
}

class AppProgramStaleSocketTest : public AppProgramTest, public ::testing::WithParamInterface<StaleCase> { };

// A socket nobody answers on is taken over: the new program starts and hosts.
TEST_P(AppProgramStaleSocketTest, TakesOverTheSocket)
{
    writeSettings("en");
    const auto path = home_ / "run" / ("zorvane-" + std::to_string(::getuid()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0); // NOLINT
    ASSERT_EQ(::listen(fd, 4), 0);
    if (!GetParam().stillListening) {
        ::close(fd);
    }

    auto program = startProgram();
    EXPECT_TRUE(eventually([&] { return portAccepts(port_) || !program->running(); })) << programLog();
    EXPECT_TRUE(program->running()) << programLog();
    EXPECT_TRUE(eventually([&] { return mainWindows().size() == 1; })) << programLog();
    // The new program answers there now: a second launch leaves at once.
    auto second = startProgram();
    EXPECT_TRUE(second->exitedCleanly(eventTimeout)) << programLog();
    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    EXPECT_TRUE(program->exitedCleanly()) << programLog();
    if (GetParam().stillListening) {
        ::close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(Sockets, AppProgramStaleSocketTest,
    ::testing::Values(StaleCase{"leftOver", false}, StaleCase{"silent", true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

} // namespace
} // namespace zr::test
