#pragma once

// The real program on a private X server, with a home of its own (settings, data, runtime
// folder) and no session or system bus, so its secrets go to the vault and nothing is
// advertised; the relay is off, so nothing leaves the machine. Shared by the program's tests.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Support/SerialQueue.h"
#include "support/EngineHarness.h"
#include "support/ScriptedController.h"
#include "support/Sync.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

extern char** environ; // NOLINT(readability-redundant-declaration): posix_spawn's environment

namespace zr::test {

inline bool onPath(const std::string& program)
{
    const std::string command = "command -v " + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0; // NOLINT(concurrency-mt-unsafe): fixed text, test thread
}

// A child process, ended and reaped on destruction if it still runs.
class Child {
public:
    Child(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
        const std::filesystem::path& output)
    {
        std::vector<char*> argv;
        argv.reserve(arguments.size() + 1);
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str())); // NOLINT(cppcoreguidelines-pro-type-const-cast)
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        envp.reserve(environment.size() + 1);
        for (const auto& entry : environment) {
            envp.push_back(const_cast<char*>(entry.c_str())); // NOLINT(cppcoreguidelines-pro-type-const-cast)
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child()
    {
        if (pid_ > 0 && !exitStatus_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The wait status once the process has ended.
    std::optional<int> exitStatus()
    {
        if (!exitStatus_ && pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exitStatus_ = status;
            }
        }
        return exitStatus_;
    }
    bool running() { return !exitStatus(); }
    // How long a program is given to quit: a sanitizer build on a loaded machine takes seconds.
    static constexpr std::chrono::seconds exitTimeout{20};

    bool exitedCleanly(std::chrono::milliseconds within = exitTimeout)
    {
        return eventually([&] { return exitStatus().has_value(); }, within) && WIFEXITED(*exitStatus_)
            && WEXITSTATUS(*exitStatus_) == 0;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
};

// This process's environment with the given variables set (replacing any of the same name),
// for a child.
inline std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& own)
{
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr;
         ++entry) { // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
        const std::string text(*entry);
        const auto name = text.substr(0, text.find('='));
        if (std::none_of(own.begin(), own.end(), [&](const auto& pair) { return pair.first == name; })) {
            result.push_back(text);
        }
    }
    for (const auto& [name, value] : own) {
        result.push_back(std::string(name).append("=").append(value));
    }
    return result;
}

inline std::string commandOutput(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r"); // NOLINT(cert-env33-c): the test's own fixed commands
    if (pipe == nullptr) {
        return output;
    }
    std::array<char, 4096> buffer{};
    std::size_t count = 0;
    while ((count = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), count);
    }
    ::pclose(pipe);
    return output;
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty()) {
            result.push_back(line);
        }
    }
    return result;
}

inline bool portAccepts(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0; // NOLINT
    ::close(fd);
    return connected;
}

// What a window manager sends when the user closes a window.
inline void requestClose(const std::string& display, std::uint32_t window)
{
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(connection), 0);
    auto atom = [&](const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply); // NOLINT(cppcoreguidelines-no-malloc): XCB's allocation
        return value;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event)); // NOLINT
    xcb_flush(connection);
    xcb_disconnect(connection);
}

inline bool trayOwned(const std::string& display)
{
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return false;
    }
    const char* name = "_NET_SYSTEM_TRAY_S0";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    bool owned = false;
    if (atom != nullptr) {
        xcb_get_selection_owner_reply_t* owner
            = xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
        owned = owner != nullptr && owner->owner != XCB_NONE;
        std::free(owner); // NOLINT(cppcoreguidelines-no-malloc)
    }
    std::free(atom); // NOLINT(cppcoreguidelines-no-malloc)
    xcb_disconnect(connection);
    return owned;
}

// A listener on loopback at a port the system picks (set in `port`), which the test never
// accepts from: the system completes connections to it, and nothing is ever said on them.
inline int loopbackListener(std::uint16_t& port)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0); // NOLINT
    EXPECT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length); // NOLINT
    port = ntohs(address.sin_port);
    return listener;
}

class AppProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::vector<std::string> missing;
        for (const char* tool : {"xdotool", "import", "trayer"}) {
            if (!onPath(tool)) {
                missing.emplace_back(tool);
            }
        }
        std::string whyNot;
        if (missing.empty()) {
            xvfb_ = XvfbServer::start(1400, 900, whyNot);
        } else {
            whyNot = "missing tools:";
            for (const auto& tool : missing) {
                whyNot += " " + tool;
            }
            whyNot += " (Debian packages xdotool, imagemagick, trayer)";
        }
        if (!xvfb_) {
            if (integrationRequired()) {
                FAIL() << whyNot;
            }
            GTEST_SKIP() << whyNot;
        }
        display_ = xvfb_->displayName();
        port_ = freeTcpPort();
        for (const char* folder : {"config/zrremote", "data", "run", "home"}) {
            std::filesystem::create_directories(home_ / folder);
        }
        std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
    }

    void writeSettings(const std::string& language)
    {
        std::ofstream file(home_ / "config/zrremote/settings.json");
        file << R"({"zr.directListenPort": )" << port_ << R"(, "zr.relayEnabled": false, )"
             << R"("zrremote.language.userOverride": true, "zrremote.language": ")" << language << R"("})";
    }

    std::vector<std::string> environment() const
    {
        const std::vector<std::pair<std::string, std::string>> fixed{
            {"DISPLAY", display_},
            {"XDG_CONFIG_HOME", (home_ / "config").string()},
            {"XDG_DATA_HOME", (home_ / "data").string()},
            {"XDG_RUNTIME_DIR", (home_ / "run").string()},
            {"HOME", (home_ / "home").string()},
            // No bus answers: secrets go to the vault, nothing is advertised, no logind.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_ / "no-session-bus").string()},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home_ / "no-system-bus").string()},
            {"QT_QPA_PLATFORM", "xcb"},
            {"QT_QUICK_BACKEND", "software"},
            {"ZR_LOG_LEVEL", "info"},
        };
        // A test's own variables replace the fixed ones of the same name (a bus of its own).
        std::vector<std::pair<std::string, std::string>> own;
        for (const auto& entry : fixed) {
            if (std::none_of(extraEnvironment_.begin(), extraEnvironment_.end(),
                    [&](const auto& extra) { return extra.first == entry.first; })) {
                own.push_back(entry);
            }
        }
        own.insert(own.end(), extraEnvironment_.begin(), extraEnvironment_.end());
        return environmentWith(own);
    }

    std::unique_ptr<Child> startProgram()
    {
        auto child
            = std::make_unique<Child>(std::vector<std::string>{ZR_ZORVANE_PATH}, environment(), home_ / "zorvane.log");
        EXPECT_TRUE(child->started());
        return child;
    }

    // Waits for the program's main window to show and draw, then moves it to the top-left
    // corner at the given size; the window's ID, or empty (with the failure reported) when it
    // did not come.
    std::string showMainWindow(Child& program, int width = 1280, int height = 800)
    {
        if (!eventually([&] { return mainWindows().size() == 1 || !program.running(); }) || !program.running()) {
            ADD_FAILURE() << "no main window\n" << programLog();
            return {};
        }
        const auto window = mainWindows().front();
        const auto size = std::to_string(width) + "x" + std::to_string(height);
        x("xdotool windowmove " + window + " 0 0 windowsize " + window + " " + std::to_string(width) + " "
            + std::to_string(height));
        if (!eventually([&] { return x("xdotool getwindowgeometry " + window).find(size) != std::string::npos; })
            || !eventually([&] { return windowDrawn(); })) {
            ADD_FAILURE() << "the main window did not take " << size << " and draw\n" << programLog();
            return {};
        }
        return window;
    }

    std::string x(const std::string& command) const
    {
        return commandOutput("DISPLAY=" + display_ + " " + command + " 2>/dev/null");
    }

    std::vector<std::string> mainWindows() const { return lines(x("xdotool search --onlyvisible --name '^Zorvane$'")); }

    std::string programLog() const
    {
        std::ifstream file(home_ / "zorvane.log");
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    // The window has drawn once its sidebar's colour shows instead of the black screen.
    bool windowDrawn() const
    {
        const auto pixel = x("import -window root -crop 1x1+40+400 txt:-");
        return !pixel.empty() && pixel.find("#000000") == std::string::npos;
    }

    void screenshot(const std::string& name) const
    {
        const std::filesystem::path folder = ZR_TEST_ARTIFACTS_DIR;
        std::filesystem::create_directories(folder);
        x("import -window root " + (folder / name).string());
        EXPECT_TRUE(std::filesystem::exists(folder / name));
    }

    // Closes the main window as a window manager does, and again, as a user would, while the
    // program shows no reaction: under load a close request was seen to go unanswered.
    bool closeMainWindowUntil(const std::function<bool()>& done) const
    {
        const auto windows = mainWindows();
        if (windows.size() != 1) {
            return false;
        }
        const auto window = static_cast<std::uint32_t>(std::stoul(windows.front()));
        std::chrono::steady_clock::time_point sentAt;
        return eventually([&] {
            if (done()) {
                return true;
            }
            if (std::chrono::steady_clock::now() - sentAt > std::chrono::milliseconds(250)) {
                requestClose(display_, window);
                sentAt = std::chrono::steady_clock::now();
            }
            return false;
        });
    }

    std::vector<std::string> visibleProgramWindows() const
    {
        return lines(x("xdotool search --onlyvisible --class zorvane"));
    }

    // An XEmbed tray on the display, owning it before the program starts; of one colour
    // ("0xRRGGBB") when given one, else trayer's own.
    std::unique_ptr<Child> startTray(const std::string& colour = {})
    {
        std::vector<std::string> arguments{"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
            "--height", "32", "--SetDockType", "false"};
        const std::vector<std::string> look = colour.empty()
            ? std::vector<std::string>{"--transparent", "false"}
            : std::vector<std::string>{"--transparent", "true", "--alpha", "0", "--tint", colour};
        arguments.insert(arguments.end(), look.begin(), look.end());
        auto tray = std::make_unique<Child>(arguments, environment(), home_ / "trayer.log");
        EXPECT_TRUE(eventually([&] { return trayOwned(display_); }));
        return tray;
    }

    // The program's item: its small window inside the tray; empty when none shows.
    std::string trayIcon() const
    {
        std::string icon;
        eventually([&] {
            for (const auto& window : visibleProgramWindows()) {
                const auto geometry = x("xdotool getwindowgeometry " + window);
                const auto at = geometry.find("Geometry: ");
                if (at != std::string::npos && std::stoi(geometry.substr(at + 10)) <= 64) {
                    icon = window;
                    return true;
                }
            }
            return false;
        });
        return icon;
    }

    // A scripted peer that the program, once started, trusts: saved as a trusted device with
    // the peer's key, so that its connection is admitted without a click. Call before
    // startProgram(); reconnect the peer to port_ once the program listens.
    std::unique_ptr<ScriptedController> trustedPeer()
    {
        // The peer needs somewhere to connect to for its identity: a listener parked for a moment.
        std::uint16_t parkingPort = 0;
        const int parking = loopbackListener(parkingPort);
        auto peer = std::make_unique<ScriptedController>(IoPool::shared(), parkingPort);
        ::close(parking);
        std::filesystem::create_directories(home_ / "data/ZRRemote");
        std::ofstream devices(home_ / "data/ZRRemote/devices.json");
        devices << R"([{"id": ")" << peer->deviceID() << R"(", "name": "Scripted Peer", "osVersion": "Linux", )"
                << R"("architecture": "x86_64", "status": "offline", "lastSeen": 0, "isFavorite": false, )"
                << R"("isTrusted": true, "publicKeyBase64": ")" << peer->identityPublicKeyBase64()
                << R"(", "notes": "", "isLocalMachine": false}])";
        return peer;
    }

    // More variables for the program, set before it starts.
    std::vector<std::pair<std::string, std::string>> extraEnvironment_;
    TempDir home_;
    std::unique_ptr<XvfbServer> xvfb_;
    std::string display_;
    std::uint16_t port_ = 0;
};

} // namespace zr::test
