// The settings and file-transfer pages of the real program on a private X server, used with the
// mouse and the keyboard as a person would: the connection ports are typed and saved, and the
// host side moves to the new port; a file is chosen in the file chooser and offered to the peer.

#include <fstream>
#include <iterator>
#include <string>

#include "AppProgram.h"
#include "Models/ProtocolMessages.h"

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
    const std::string window = showMainWindow(*program);
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(eventually([&] { return portAccepts(port_); })) << programLog();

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

// A trusted peer controls this machine; on the file-transfer page the user chooses a file in the
// file chooser, and the peer is offered it.
TEST_F(AppProgramTest, AFileChosenOnTheFilesPageIsOfferedToThePeer)
{
    writeSettings("en");
    // The peer's identity first, so that it can be saved as trusted before the program starts.
    const int parking = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(parking, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0); // NOLINT
    ASSERT_EQ(::listen(parking, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(parking, reinterpret_cast<sockaddr*>(&address), &length); // NOLINT
    ScriptedController peer(IoPool::shared(), ntohs(address.sin_port));
    ::close(parking);
    std::filesystem::create_directories(home_ / "data/ZRRemote");
    {
        std::ofstream devices(home_ / "data/ZRRemote/devices.json");
        devices << R"([{"id": ")" << peer.deviceID() << R"(", "name": "Scripted Peer", "osVersion": "Linux", )"
                << R"("architecture": "x86_64", "status": "offline", "lastSeen": 0, "isFavorite": false, )"
                << R"("isTrusted": true, "publicKeyBase64": ")" << peer.identityPublicKeyBase64()
                << R"(", "notes": "", "isLocalMachine": false}])";
    }
    {
        std::ofstream file(home_ / "home/notes.txt");
        file << "twelve bytes";
    }

    // Qt Quick's file dialog leaves a few of its pictures behind at exit (a cycle inside Qt);
    // only this test opens it, so only this test's leak check is told of them.
    extraEnvironment_.emplace_back("LSAN_OPTIONS", "suppressions=" ZR_FILE_DIALOG_LSAN_SUPPRESSIONS);
    auto program = startProgram();
    const std::string window = showMainWindow(*program);
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(eventually([&] { return portAccepts(port_); })) << programLog();

    peer.reconnect(port_);
    ASSERT_TRUE(peer.handshake().value_or(HandshakeResult{}).accepted) << programLog();
    x("xdotool mousemove --window " + window + " 80 209 click 1"); // the sidebar's Files
    ASSERT_TRUE(eventually([&] { return windowDrawn(); }));
    x("xdotool mousemove --window " + window + " 752 215 click 1"); // Choose File
    // The chooser is a window of the program's own: its picture once it has drawn.
    ASSERT_TRUE(eventually([&] {
        const auto pixel = x("import -window root -crop 1x1+640+420 txt:-");
        return pixel.find("#0") == std::string::npos && !pixel.empty();
    })) << programLog();
    screenshot("files-dialog-en.png");
    // The chooser opens in the home folder, where the one file is the first row.
    x("xdotool mousemove --window " + window + " 440 323 click --repeat 2 1");

    std::optional<FileOfferMessage> offer;
    ASSERT_TRUE(eventually([&] {
        const auto payload = peer.readSealed(std::chrono::milliseconds(200));
        if (payload && payload->kind == SessionPayloadKind::fileOffer) {
            offer = FileOfferMessage::fromJson(json::parse(asText(payload->payload)));
        }
        return offer.has_value();
    })) << programLog();
    EXPECT_EQ(offer->fileName, "notes.txt");
    EXPECT_EQ(offer->fileSize, 12U);
    ASSERT_TRUE(eventually([&] { return windowDrawn(); }));
    screenshot("files-offered-en.png");
    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    EXPECT_TRUE(program->exitedCleanly(std::chrono::seconds(5))) << programLog();
}

INSTANTIATE_TEST_SUITE_P(Languages, SettingsProgramTest,
    ::testing::Values(LanguageCase{"en", "settings-ports-en.png"}, LanguageCase{"vi", "settings-ports-vi.png"}),
    [](const auto& param) { return std::string(param.param.language); });

} // namespace
} // namespace zr::test
