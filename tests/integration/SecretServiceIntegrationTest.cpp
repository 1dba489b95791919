#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "Support/Uuid.h"
#include "support/TempDir.h"

extern char** environ; // NOLINT(readability-redundant-declaration)

namespace zr {
namespace {

// The secret store against the real libsecret: on a private D-Bus session with its own
// gnome-keyring, and with no Secret Service at all. Each scenario runs the probe program
// in a fresh process, so that the session bus and the user folders it sees are the test's
// own (libsecret keeps one connection per process).

constexpr auto probeTimeout = std::chrono::seconds(120);

bool integrationRequired()
{
    const char* value = std::getenv("ZR_REQUIRE_INTEGRATION"); // NOLINT(concurrency-mt-unsafe)
    return value != nullptr && std::string_view(value) == "1";
}

std::optional<std::string> findProgram(const std::string& name)
{
    const char* path = std::getenv("PATH"); // NOLINT(concurrency-mt-unsafe)
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const auto candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return std::nullopt;
}

struct RunResult {
    int status = -1; // exit code, or -1 when killed or not started
    std::string output;
};

// Runs a program with the given environment, stdout and stderr into one file, in its
// own process group; kills the group when it outlives the time-out.
RunResult run(
    const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::filesystem::path& outputFile)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : env) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int spawnError = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    RunResult result;
    if (spawnError != 0) {
        result.output = "could not start " + argv[0] + ": " + std::strerror(spawnError);
        return result;
    }

    std::promise<int> exited;
    auto status = exited.get_future();
    std::thread waiter([pid, &exited] {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) { }
        exited.set_value(raw);
    });
    if (status.wait_for(probeTimeout) != std::future_status::ready) {
        ::kill(-pid, SIGKILL);
        result.output = "timed out; ";
    }
    const int raw = status.get();
    waiter.join();
    if (WIFEXITED(raw)) {
        result.status = WEXITSTATUS(raw);
    }
    std::ifstream file(outputFile);
    result.output += std::string(std::istreambuf_iterator<char>(file), {});
    return result;
}

// HOME and the XDG folders in a temporary folder, nothing of the user's session, and the
// probe's mode.
class ProbeEnvironment {
public:
    explicit ProbeEnvironment(const std::string& mode)
    {
        const auto home = dir_ / "home";
        for (const char* folder : {"home", "home/.local/share", "home/.config", "home/.cache", "runtime"}) {
            std::filesystem::create_directories(dir_ / folder);
        }
        ::chmod((dir_ / "runtime").c_str(), 0700);
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            const auto name = text.substr(0, text.find('='));
            if (name == "HOME" || name.starts_with("XDG_") || name.starts_with("DBUS_") || name == "DISPLAY"
                || name == "WAYLAND_DISPLAY" || name.starts_with("GNOME_KEYRING") || name == "SSH_AUTH_SOCK"
                || name.starts_with("ZR_KEYRING")) {
                continue;
            }
            env_.emplace_back(text);
        }
        env_.push_back("HOME=" + home.string());
        env_.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
        env_.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
        env_.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
        env_.push_back("XDG_RUNTIME_DIR=" + (dir_ / "runtime").string());
        env_.push_back("ZR_KEYRING_PROBE=" + mode);
    }

    void add(std::string entry) { env_.push_back(std::move(entry)); }
    const std::vector<std::string>& env() const { return env_; }
    std::filesystem::path path(const std::string& name) const { return dir_ / name; }

private:
    test::TempDir dir_;
    std::vector<std::string> env_;
};

// dbus-run-session and gnome-keyring-daemon, or nothing when the test is to be skipped.
std::optional<std::string> keyringTools()
{
    const auto busRunner = findProgram("dbus-run-session");
    const auto keyring = findProgram("gnome-keyring-daemon");
    if (!busRunner || !keyring) {
        return std::nullopt;
    }
    return busRunner;
}

constexpr const char* missingKeyringTools = "dbus-run-session and gnome-keyring-daemon are needed (packages "
                                            "dbus-daemon, gnome-keyring); scripts/install-deps installs them";

TEST(SecretServiceIntegration, RealKeyringOnAPrivateSessionBus)
{
    const auto busRunner = keyringTools();
    if (!busRunner) {
        if (integrationRequired()) {
            FAIL() << missingKeyringTools;
        }
        GTEST_SKIP() << missingKeyringTools;
    }
    ProbeEnvironment environment("session");
    environment.add("ZR_KEYRING_PASSWORD=test-" + Uuid::random().string());
    // The keyring reads its password from stdin, unlocks (creating the login keyring), and
    // lives as long as the private bus; then the probe runs on that bus.
    const std::string script
        = "printf %s \"$ZR_KEYRING_PASSWORD\" | gnome-keyring-daemon --unlock --components=secrets >/dev/null "
          "|| { echo 'gnome-keyring-daemon did not start'; exit 97; }; exec \"$@\"";
    const auto result = run(
        {*busRunner, "--", "/bin/sh", "-c", script, "sh", ZR_KEYRING_PROBE_PATH, "--gtest_filter=KeyringSession.*"},
        environment.env(), environment.path("output.txt"));
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 4 tests."), std::string::npos) << result.output;
}

// gnome-keyring started without unlocking, in a home without keyrings: the service answers,
// but has no default collection (as on a desktop with automatic login, or a headless host).
TEST(SecretServiceIntegration, KeyringWithoutADefaultCollection)
{
    const auto busRunner = keyringTools();
    if (!busRunner) {
        if (integrationRequired()) {
            FAIL() << missingKeyringTools;
        }
        GTEST_SKIP() << missingKeyringTools;
    }
    ProbeEnvironment environment("nodefault");
    environment.add("ZR_KEYRING_PASSWORD=test-" + Uuid::random().string());
    const std::string script = "gnome-keyring-daemon --start --components=secrets >/dev/null "
                               "|| { echo 'gnome-keyring-daemon did not start'; exit 97; }; exec \"$@\"";
    const auto result = run({*busRunner, "--", "/bin/sh", "-c", script, "sh", ZR_KEYRING_PROBE_PATH,
                                "--gtest_filter=NoDefaultCollection.*"},
        environment.env(), environment.path("output.txt"));
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test."), std::string::npos) << result.output;
}

TEST(SecretServiceIntegration, VaultWhenNoSecretServiceAnswers)
{
    ProbeEnvironment environment("absent");
    environment.add("DBUS_SESSION_BUS_ADDRESS=unix:path=" + environment.path("no-bus-here").string());
    const auto result = run(
        {ZR_KEYRING_PROBE_PATH, "--gtest_filter=NoSecretService.*"}, environment.env(), environment.path("output.txt"));
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 2 tests."), std::string::npos) << result.output;
}

} // namespace
} // namespace zr
