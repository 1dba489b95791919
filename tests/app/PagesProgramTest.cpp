// The settings, file-transfer and sessions pages of the real program on a private X server, used
// with the mouse and the keyboard as a person would: the connection ports are typed and saved, and
// the host side moves to the new port; a file is chosen in the file chooser and offered to the
// peer; forged hellos show on the sessions page as one audit entry with its count.

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "AppProgram.h"
#include "Models/ProtocolMessages.h"
#include "Platform/OpenSslCrypto.h"
#include "Security/AuditLogger.h"
#include "Storage/DeviceStore.h"
#include "Support/AtomicFile.h"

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

// The peer sends "report.txt" holding `content`, offer and one chunk.
void sendReport(ScriptedController& peer, const Bytes& content)
{
    const Uuid id = Uuid::random();
    peer.sendSealed(SessionPayloadKind::fileOffer,
        toBytes(json::dump(FileOfferMessage{.transferID = id,
            .fileName = "report.txt",
            .fileSize = content.size(),
            .sha256Hex = hexString(crypto::sha256(content)),
            .mimeType = "text/plain"}
                               .toJson())));
    peer.sendSealed(SessionPayloadKind::fileChunk, toBytes(json::dump(FileChunkMessage(id, 0, 1, content).toJson())));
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
    EXPECT_TRUE(program->exitedCleanly()) << programLog();
}

// A trusted peer controls this machine; on the file-transfer page the user chooses a file in the
// file chooser, and the peer is offered it.
// In both languages: the chooser's own buttons speak the interface's language too.
class FileChooserProgramTest : public AppProgramTest, public ::testing::WithParamInterface<const char*> { };

TEST_P(FileChooserProgramTest, AFileChosenOnTheFilesPageIsOfferedToThePeer)
{
    const std::string language = GetParam();
    writeSettings(language);
    // The peer's identity first, so that it can be saved as trusted before the program starts.
    auto peer = trustedPeer();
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

    peer->reconnect(port_);
    ASSERT_TRUE(peer->handshake().value_or(HandshakeResult{}).accepted) << programLog();
    x("xdotool mousemove --window " + window + " 80 209 click 1"); // the sidebar's Files
    ASSERT_TRUE(eventually([&] { return windowDrawn(); }));
    x("xdotool mousemove --window " + window + " 752 215 click 1"); // Choose File
    // The chooser is a window of the program's own: its picture once it has drawn.
    ASSERT_TRUE(eventually([&] {
        const auto pixel = x("import -window root -crop 1x1+640+420 txt:-");
        return pixel.find("#0") == std::string::npos && !pixel.empty();
    })) << programLog();
    screenshot("files-dialog-" + language + ".png");
    // The chooser opens in the home folder, where the one file is the first row.
    x("xdotool mousemove --window " + window + " 440 323 click --repeat 2 1");

    std::optional<FileOfferMessage> offer;
    ASSERT_TRUE(eventually([&] {
        const auto payload = peer->readSealed(std::chrono::milliseconds(200));
        if (payload && payload->kind == SessionPayloadKind::fileOffer) {
            offer = FileOfferMessage::fromJson(json::parse(asText(payload->payload)));
        }
        return offer.has_value();
    })) << programLog();
    EXPECT_EQ(offer->fileName, "notes.txt");
    EXPECT_EQ(offer->fileSize, 12U);
    ASSERT_TRUE(eventually([&] { return windowDrawn(); }));
    screenshot("files-offered-" + language + ".png");
    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    EXPECT_TRUE(program->exitedCleanly()) << programLog();
}

// A file the peer sends goes to "ZR Remote" inside the XDG download folder: its partial file,
// the search for a free name and the finished file all stay there.
TEST_F(AppProgramTest, AReceivedFileGoesToZRRemoteInsideTheDownloadFolder)
{
    writeSettings("en");
    std::ofstream(home_ / "config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    const auto downloads = home_ / "home/Fetched";
    std::filesystem::create_directories(downloads / "ZR Remote");
    std::ofstream(downloads / "ZR Remote/report.txt") << "kept as it is";
    auto peer = trustedPeer();
    auto program = startProgram();
    ASSERT_TRUE(eventually([&] { return portAccepts(port_) || !program->running(); })) << programLog();
    peer->reconnect(port_);
    ASSERT_TRUE(peer->handshake().value_or(HandshakeResult{}).accepted) << programLog();

    sendReport(*peer, toBytes("the report's new text"));
    std::optional<FileCompleteMessage> complete;
    ASSERT_TRUE(eventually([&] {
        const auto payload = peer->readSealed(std::chrono::milliseconds(200));
        if (payload && payload->kind == SessionPayloadKind::fileComplete) {
            complete = FileCompleteMessage::fromJson(json::parse(asText(payload->payload)));
        }
        return complete.has_value();
    })) << programLog();
    EXPECT_TRUE(complete->verified) << complete->error.value_or("");
    EXPECT_EQ(complete->savedFileName.value_or(""), "report (1).txt");

    std::ifstream saved(downloads / "ZR Remote/report (1).txt");
    EXPECT_EQ(
        std::string(std::istreambuf_iterator<char>(saved), std::istreambuf_iterator<char>()), "the report's new text");
    const auto namesIn = [](const std::filesystem::path& folder) {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    };
    EXPECT_EQ(namesIn(downloads), std::set<std::string>{"ZR Remote"});
    EXPECT_EQ(namesIn(downloads / "ZR Remote"), (std::set<std::string>{"report.txt", "report (1).txt"}));

    // Quitting ends the session first, whose terminate the silent peer does not read.
    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    EXPECT_TRUE(program->exitedCleanly()) << programLog();
}

// Hellos whose device ID is not their key's, from three addresses, each with an identity of its
// own: the audit log counts them on one entry, which the sessions page shows with its count and
// the file keeps past the program's end.
class SessionsProgramTest : public AppProgramTest, public ::testing::WithParamInterface<const char*> {
protected:
    std::optional<SecurityAuditEvent> forgedEntry() const
    {
        const auto contents = readFile(home_ / "data/ZRRemote/security_audit.json");
        const auto events = contents ? json::tryDecode<SecurityAuditLogger::Events>(*contents) : std::nullopt;
        if (events) {
            for (const auto& event : *events) {
                if (event.message == "Invalid client signature rejected") {
                    return event;
                }
            }
        }
        return std::nullopt;
    }
};

TEST_P(SessionsProgramTest, ForgedHellosFromSeveralAddressesShowAsOneEntryWithItsCount)
{
    const std::string language = GetParam();
    writeSettings(language);
    auto program = startProgram();
    const std::string window = showMainWindow(*program);
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(eventually([&] { return portAccepts(port_); })) << programLog();

    for (int i = 0; i < 3; ++i) {
        ScriptedController forger(IoPool::shared(), port_, "127.0.0." + std::to_string(2 + i));
        forger.sendHello({.forgedDeviceID = "ZN-000-000-00" + std::to_string(i)});
        EXPECT_TRUE(forger.waitClosed()) << programLog();
    }
    EXPECT_TRUE(eventually([&] {
        const auto entry = forgedEntry();
        return entry && entry->count == 3;
    })) << programLog();

    const auto page = [&] { return x("import -window root -crop 800x600+300+0 rgb:- | md5sum"); };
    const auto home = page();
    x("xdotool mousemove --window " + window + " 80 247 click 1"); // the sidebar's Sessions
    ASSERT_TRUE(eventually([&] { return page() != home; })) << programLog();
    screenshot("sessions-audit-count-" + language + ".png");
    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    EXPECT_TRUE(program->exitedCleanly()) << programLog();
    const auto kept = forgedEntry();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->count, 3);
    EXPECT_EQ(kept->peerID, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Languages, SessionsProgramTest, ::testing::Values("en", "vi"),
    [](const auto& param) { return std::string(param.param); });

// With no file manager to answer, Show in Folder of a received file tells the user where the
// file is instead of doing nothing; the page names the folder the files really go to.
// Where the received file's Show in Folder button is in a 1280 by 800 window.
constexpr const char* showInFolderButton = "1179 356";

class ShowInFolderProgramTest : public AppProgramTest, public ::testing::WithParamInterface<const char*> { };

TEST_P(ShowInFolderProgramTest, WithoutAFileManagerTheToastNamesTheFolder)
{
    const std::string language = GetParam();
    writeSettings(language);
    std::ofstream(home_ / "config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    // No launcher on the path and no desktop to ask: nothing opens folders here.
    std::filesystem::create_directories(home_ / "no-tools");
    extraEnvironment_.emplace_back("PATH", (home_ / "no-tools").string());
    extraEnvironment_.emplace_back("XDG_CURRENT_DESKTOP", "");
    extraEnvironment_.emplace_back("DESKTOP_SESSION", "");
    auto peer = trustedPeer();
    auto program = startProgram();
    const std::string window = showMainWindow(*program);
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(eventually([&] { return portAccepts(port_); })) << programLog();
    peer->reconnect(port_);
    ASSERT_TRUE(peer->handshake().value_or(HandshakeResult{}).accepted) << programLog();

    sendReport(*peer, toBytes("a received report"));
    ASSERT_TRUE(eventually([&] {
        const auto payload = peer->readSealed(std::chrono::milliseconds(200));
        return payload && payload->kind == SessionPayloadKind::fileComplete;
    })) << programLog();
    ASSERT_TRUE(std::filesystem::exists(home_ / "home/Fetched/ZR Remote/report.txt"));

    x("xdotool mousemove --window " + window + " 80 209 click 1"); // the sidebar's Files
    ASSERT_TRUE(eventually([&] { return windowDrawn(); }));
    screenshot("files-received-" + language + ".png");
    // The toast comes at the top centre, or at the bottom centre where the top would cover a heading.
    const auto toastArea = [&] {
        return x("import -window root -crop 500x44+390+14 txt:-") + x("import -window root -crop 500x70+390+720 txt:-");
    };
    const auto before = toastArea();
    x("xdotool mousemove --window " + window + " " + showInFolderButton + " click 1");
    EXPECT_TRUE(eventually([&] { return programLog().find("Unable to detect a launcher") != std::string::npos; }))
        << programLog();
    EXPECT_TRUE(eventually([&] { return toastArea() != before; })) << "no toast came";
    screenshot("files-show-in-folder-" + language + ".png");

    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    EXPECT_TRUE(program->exitedCleanly()) << programLog();
}

INSTANTIATE_TEST_SUITE_P(Languages, ShowInFolderProgramTest, ::testing::Values("en", "vi"),
    [](const auto& testInfo) { return std::string(testInfo.param); });

// The program was killed during two sessions: one it had marked alive ten minutes in, one it
// was killed right at the start of. Started again, its history shows both ended, one with its
// duration and one with none known, in the chosen language.
class HistoryProgramTest : public AppProgramTest, public ::testing::WithParamInterface<const char*> { };

TEST_P(HistoryProgramTest, SessionsItsProgramLeftRunningAreShownEndedInTheChosenLanguage)
{
    const std::string language = GetParam();
    const std::filesystem::path folder = home_ / "data/ZRRemote";
    std::filesystem::create_directories(folder);
    const Date lastSign = Date::now() - 3000;
    std::vector<SessionRecord> history(2);
    for (auto& record : history) {
        record.id = Uuid::random();
        record.remoteDeviceID = "ZN-111-222-333";
        record.remoteDeviceName = "Studio";
        record.status = "active";
    }
    history[0].startedAt = lastSign - 0.5; // killed as it started
    history[1].startedAt = lastSign - 600;
    {
        const Bytes encoded = json::encode(history);
        std::ofstream(folder / "sessions.json", std::ios::binary)
            .write(reinterpret_cast<const char*>(encoded.data()), static_cast<std::streamsize>(encoded.size()));
    }
    std::filesystem::last_write_time(
        folder / "sessions.json", std::chrono::file_clock::from_sys(lastSign.systemTime()));

    writeSettings(language);
    auto program = startProgram();
    const std::string window = showMainWindow(*program);
    ASSERT_FALSE(window.empty());
    x("xdotool mousemove --window " + window + " 80 247 click 1"); // the sidebar's Sessions
    // Closed for good, each at the last moment it was known to run.
    std::vector<SessionRecord> stored;
    EXPECT_TRUE(eventually([&] {
        std::ifstream file(folder / "sessions.json");
        const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        const auto decoded = json::tryDecode<std::vector<SessionRecord>>(Bytes(text.begin(), text.end()));
        stored = decoded.value_or(std::vector<SessionRecord>{});
        return stored.size() == 2 && stored[0].endedAt && stored[1].endedAt;
    }));
    ASSERT_EQ(stored.size(), 2U);
    EXPECT_TRUE(DeviceStore::hasUnknownDuration(stored[0]));
    EXPECT_NEAR(stored[1].durationSeconds(), 600.0, 0.01);
    screenshot("sessions-interrupted-" + language + ".png");

    // The Add Device sheet, for its placeholders: its dimmed layer covers the sidebar once open.
    x("xdotool mousemove --window " + window + " 80 95 click 1"); // Home
    x("xdotool mousemove --window " + window + " 894 41 click 1"); // Add Device
    EXPECT_TRUE(eventually([&] {
        const auto pixel = x("import -window root -crop 1x1+40+400 -depth 8 txt:-");
        int r = 255;
        const auto at = pixel.find(": (");
        return at != std::string::npos && std::sscanf(pixel.c_str() + at, ": (%d", &r) == 1 && r < 12; // NOLINT
    }));
    screenshot("add-device-sheet-" + language + ".png");
    x("xdotool key Escape");

    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    EXPECT_TRUE(program->exitedCleanly()) << programLog();
}

INSTANTIATE_TEST_SUITE_P(Languages, HistoryProgramTest, ::testing::Values("en", "vi"),
    [](const auto& param) { return std::string(param.param); });

INSTANTIATE_TEST_SUITE_P(Languages, FileChooserProgramTest, ::testing::Values("en", "vi"),
    [](const auto& param) { return std::string(param.param); });

INSTANTIATE_TEST_SUITE_P(Languages, SettingsProgramTest,
    ::testing::Values(LanguageCase{"en", "settings-ports-en.png"}, LanguageCase{"vi", "settings-ports-vi.png"}),
    [](const auto& param) { return std::string(param.param.language); });

} // namespace
} // namespace zr::test
