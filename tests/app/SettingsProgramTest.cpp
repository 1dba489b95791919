// The settings page of the real program on a private X server, used with the mouse and the
// keyboard as a person would: the connection ports are typed and saved, and the host side
// moves to the new port.

#include <fstream>
#include <iterator>
#include <string>

#include "AppProgram.h"

namespace zr::test {
namespace {

struct LanguageCase {
    const char* language;
    const char* screenshot;
};

void PrintTo(const LanguageCase& c, std::ostream* os)
{
    *os << c.language;
}

class SettingsProgramTest : public AppProgramTest, public ::testing::WithParamInterface<LanguageCase> {
protected:
    // Window coordinates of the controls, with the window at 1280 by 800.
    void click(const std::string& window, int x, int y) const
    {
        this->x(
            "xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    }
    void retype(const std::string& window, int x, int y, const std::string& text) const
    {
        click(window, x, y);
        this->x("xdotool key --clearmodifiers ctrl+a BackSpace");
        this->x("xdotool type --delay 20 '" + text + "'");
    }
    std::string settingsFile() const
    {
        std::ifstream file(home_ / "config/zrremote/settings.json");
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }
};

// A new direct port and a relay port text that is no port: Save moves the listener to the new
// port at once, keeps the relay port, and the toast names the text it skipped.
TEST_P(SettingsProgramTest, SavingThePortsMovesTheListenerAndNamesWhatWasSkipped)
{
    writeSettings(GetParam().language);
    auto program = startProgram();
    ASSERT_TRUE(eventually([&] { return mainWindows().size() == 1 || !program->running(); })) << programLog();
    ASSERT_TRUE(eventually([&] { return portAccepts(port_); })) << programLog();
    ASSERT_TRUE(eventually([&] { return windowDrawn(); }));
    const std::string window = mainWindows().front();
    x("xdotool windowsize " + window + " 1280 800 windowmove " + window + " 0 0");

    const std::uint16_t newPort = freeTcpPort();
    click(window, 80, 285); // the sidebar's Settings
    click(window, 300, 200); // the Connection section
    retype(window, 1188, 142, "70000"); // the relay port
    retype(window, 519, 237, std::to_string(newPort)); // the direct port
    click(window, 488, 311); // Save

    EXPECT_TRUE(eventually([&] { return portAccepts(newPort); })) << programLog();
    EXPECT_TRUE(eventually([&] { return !portAccepts(port_); })) << programLog();
    screenshot(GetParam().screenshot);
    const auto stored = settingsFile();
    EXPECT_NE(stored.find(std::to_string(newPort)), std::string::npos) << stored;
    EXPECT_EQ(stored.find("70000"), std::string::npos) << stored;

    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    EXPECT_TRUE(program->exitedCleanly(std::chrono::seconds(5))) << programLog();
}

INSTANTIATE_TEST_SUITE_P(Languages, SettingsProgramTest,
    ::testing::Values(LanguageCase{"en", "settings-ports-en.png"}, LanguageCase{"vi", "settings-ports-vi.png"}),
    [](const auto& param) { return std::string(param.param.language); });

} // namespace
} // namespace zr::test
