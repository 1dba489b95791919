/*
 * Checks the helpers that write and read the Exec value of a desktop entry, and a permission
 * manager built on a temporary folder with fake screen and input checks. The helpers are tested as
 * pure string functions, there and back. The manager publishes its state through a queue that the
 * tests pump by hand, so a property is read only after runPending has followed the refresh or
 * change. The login tests go through real files, and one of them starts the program exactly as the
 * written entry names it.
 */
#include "Permissions/PermissionManager.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "Support/AtomicFile.h"
#include "support/TempDir.h"

extern char** environ; // NOLINT: posix_spawn's environment

namespace zr {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string and no exception, so a missing entry shows up
// as a failed check on its keys.
std::string contentsOf(const fs::path& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DesktopEntryExec, ArgumentsSurviveQuotingAndEscaping)
{
    const std::vector<std::vector<std::string>> cases{
        {"/usr/bin/zorvane"},
        {"/opt/My Apps/zorvane"},
        {"/home/a \"quoted\" b/it's/zorvane", "--flag"},
        {"/tmp/back\\slash/$HOME/`x`/zorvane"},
        {"/tmp/100%/%u/zorvane", ""},
        {"/tmp/tab\there/new\nline/<>|&;*?#()~/zorvane"},
        {"/tmp/ünïcødé/zorvane"},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(arguments.front());
        const std::string value = desktop_entry::execValue(arguments);
        // A raw line break would end the key's line in the entry file and cut the command short.
        EXPECT_EQ(value.find('\n'), std::string::npos) << "one line";
        EXPECT_EQ(desktop_entry::parseExecValue(value), arguments) << value;
    }
    EXPECT_EQ(desktop_entry::execValue({"/usr/bin/zorvane"}), "/usr/bin/zorvane");
    // Two layers of escaping: the quote in the path becomes \" inside the quoted argument, then
    // the backslash is doubled because the whole value is itself an escaped string, which gives
    // \\" in the file.
    EXPECT_EQ(desktop_entry::execValue({"/a b/c\"d"}), R"("/a b/c\\"d")");
}

TEST(DesktopEntryExec, MalformedValuesAndFieldCodes)
{
    // In order: a quote that is never closed, a backslash with nothing after it, a reserved
    // character outside quotes, an unknown escape inside quotes, and a percent sign with no code
    // letter.
    const std::string malformed[] = {
        "\"/unterminated",
        "/bare space\\",
        "/bare$dollar",
        R"("/bad \q escape")",
        "/trailing%",
    };
    for (const std::string& value : malformed) {
        EXPECT_EQ(desktop_entry::parseExecValue(value), std::nullopt) << value;
    }
    // The field code disappears altogether; it must not leave an empty argument between the two
    // others.
    EXPECT_EQ(desktop_entry::parseExecValue("/usr/bin/app %U --x"), (std::vector<std::string>{"/usr/bin/app", "--x"}));
    // The string layer is undone first: \s becomes a space, and that space then separates two
    // arguments.
    EXPECT_EQ(desktop_entry::parseExecValue("/usr/bin/app\\s1"), (std::vector<std::string>{"/usr/bin/app", "1"}));
}

// The order of the members matters: the manager's initialiser uses home, mainQueue and program, so
// they must be declared before it. The two checks capture this, so a fixture has to stay where it
// was built and must not be copied or moved.
struct Fixture {
    test::TempDir home;
    std::shared_ptr<ManualMainQueue> mainQueue = std::make_shared<ManualMainQueue>();
    // The checks read these flags when they are called, so a test can flip one in the middle and
    // have the manager see the new value.
    bool screen = true;
    bool input = false;
    fs::path program = home / "My \"Apps\" $1 100%" / "zorvane";
    std::shared_ptr<PermissionManager> manager = PermissionManager::create(
        mainQueue, {[this] { return screen; }, [this] { return input; }}, home / "config" / "autostart", program);
};

TEST(PermissionManager, RefreshPublishesOnTheMainQueue)
{
    Fixture f;
    std::vector<std::string> order;
    auto a = f.manager->screenRecordingGranted.subscribe([&](bool) { order.push_back("screen"); });
    auto b = f.manager->accessibilityGranted.subscribe([&](bool) { order.push_back("accessibility"); });
    auto c = f.manager->launchAtLoginEnabled.subscribe([&](bool) { order.push_back("login"); });

    f.manager->refresh();
    EXPECT_FALSE(f.manager->screenRecordingGranted.value()) << "not before the main queue runs";
    f.mainQueue->runPending();
    EXPECT_TRUE(f.manager->screenRecordingGranted.value());
    EXPECT_FALSE(f.manager->accessibilityGranted.value());
    EXPECT_FALSE(f.manager->allHostPermissionsGranted()) << "only one of the two";
    // One refresh notifies each property exactly once and in this order, accessibility included
    // although it ends up false.
    EXPECT_EQ(order, (std::vector<std::string>{"screen", "accessibility", "login"}));

    f.input = true;
    // There is no refresh call after the flag changes: the request itself has to pick up the new
    // state, even though it returns false.
    EXPECT_FALSE(f.manager->requestAccessibility()) << "no settings pane opened";
    f.mainQueue->runPending();
    EXPECT_TRUE(f.manager->allHostPermissionsGranted());
    EXPECT_FALSE(f.manager->openScreenRecordingSettings());
    EXPECT_FALSE(f.manager->openAccessibilitySettings());
    EXPECT_FALSE(f.manager->requestScreenRecording());
}

TEST(PermissionManager, LaunchAtLoginWritesAnEntryThatStartsTheProgram)
{
    Fixture f;
    // A program whose path needs every kind of quoting; it leaves a mark when started.
    fs::create_directories(f.program.parent_path());
    const fs::path mark = f.home / "started";
    {
        // The inner block closes the stream, so the script is complete on disk and no longer open
        // for writing when it is started.
        std::ofstream script(f.program);
        script << "#!/bin/sh\ntouch '" << mark.string() << "'\n";
    }
    // Without the execute bit the spawn below would fail.
    fs::permissions(f.program, fs::perms::owner_all);

    ASSERT_TRUE(f.manager->setLaunchAtLogin(true));
    f.mainQueue->runPending();
    EXPECT_TRUE(f.manager->launchAtLoginEnabled.value());

    const std::string entry = contentsOf(f.manager->autostartEntryPath());
    EXPECT_EQ(f.manager->autostartEntryPath(), f.home / "config" / "autostart" / "zrremote.desktop");
    EXPECT_EQ(desktop_entry::value(entry, "Type"), "Application");
    const auto exec = desktop_entry::value(entry, "Exec");
    ASSERT_TRUE(exec);
    const auto arguments = desktop_entry::parseExecValue(*exec);
    ASSERT_TRUE(arguments);
    ASSERT_EQ(*arguments, std::vector<std::string>{f.program.string()});

    // The spawn takes a path and an argument list ended by a null pointer, with no shell in
    // between, so it works only if parsing gave back the exact path.
    std::vector<char*> argv{const_cast<char*>(arguments->front().c_str()), nullptr}; // NOLINT: posix_spawn's type
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    // The mark is looked for only after the child has ended; otherwise the check would race with
    // the script.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(fs::exists(mark));

    ASSERT_TRUE(f.manager->setLaunchAtLogin(false));
    f.mainQueue->runPending();
    EXPECT_FALSE(fs::exists(f.manager->autostartEntryPath()));
    EXPECT_FALSE(f.manager->launchAtLoginEnabled.value());
    EXPECT_TRUE(f.manager->setLaunchAtLogin(false)) << "removing what is not there succeeds";
}

TEST(PermissionManager, EntriesThatDoNotStartUsCountAsDisabled)
{
    Fixture f;
    // The entries fail for different reasons: another program, hidden, switched off by the GNOME
    // key, the right command under the wrong group, and a command that cannot be parsed.
    const std::string entries[] = {
        "[Desktop Entry]\nType=Application\nExec=/usr/bin/other\n",
        "[Desktop Entry]\nType=Application\nExec=" + desktop_entry::execValue({f.program.string()}) + "\nHidden=true\n",
        "[Desktop Entry]\nExec=" + desktop_entry::execValue({f.program.string()})
            + "\nX-GNOME-Autostart-enabled=false\n",
        "[Other Group]\nExec=" + desktop_entry::execValue({f.program.string()}) + "\n",
        "[Desktop Entry]\nExec=\"unterminated\n",
    };
    fs::create_directories(f.home / "config" / "autostart");
    for (const std::string& entry : entries) {
        SCOPED_TRACE(entry);
        // The temporary stream is destroyed at the end of this statement, so the text is in the
        // file before the refresh reads it.
        std::ofstream(f.manager->autostartEntryPath()) << entry;
        f.manager->refresh();
        f.mainQueue->runPending();
        EXPECT_FALSE(f.manager->launchAtLoginEnabled.value());
    }
}

TEST(PermissionManager, AnUnwritableAutostartFolderFailsAndKeepsTheState)
{
    Fixture f;
    // A plain file in the folder's place makes creating the path fail even for root, whom
    // permission bits would not stop.
    std::ofstream(f.home / "config") << "a file where the folder should be";
    EXPECT_FALSE(f.manager->setLaunchAtLogin(true));
    f.mainQueue->runPending();
    EXPECT_FALSE(f.manager->launchAtLoginEnabled.value());
}

} // namespace
} // namespace zr
