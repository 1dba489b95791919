#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Support/Error.h"
#include "Support/Json.h"
#include "support/BusConfig.h"
#include "support/Sync.h"
#include "support/TempDir.h"

extern char** environ; // NOLINT(readability-redundant-declaration)

namespace zr {
namespace {

// Discovery and advertisement against a real Avahi daemon: the test starts avahi-daemon on
// a private D-Bus system bus, inside a network, mount and PID namespace of its own whose
// only interface is loopback (with multicast on), so nothing reaches or comes from the
// machine's networks. Its pid file and socket live on a private /run. A publishing process and
// a browsing process (the probe program) talk to that daemon through the bus socket in a
// temporary folder. Ending the namespace's first process ends every daemon in it, so nothing
// outlives the test, even when the test itself is killed (the namespace's shell ends when
// its input, held by the test, closes).

using SteadyClock = std::chrono::steady_clock;

std::optional<std::string> findSystemProgram(const std::string& name)
{
    for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        const std::string candidate = std::string(folder) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// A child process with its input and output on pipes, in its own process group; killed with
// its group when let go.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
        const std::filesystem::path& errorFile)
    {
        int input[2] = {-1, -1};
        int output[2] = {-1, -1};
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
            error_ = "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);

        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (!std::string_view(*entry).starts_with("DBUS_")) {
                env.emplace_back(*entry);
            }
        }
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const auto& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        std::vector<char*> envp;
        envp.reserve(env.size() + 1);
        for (const auto& entry : env) {
            envp.push_back(const_cast<char*>(entry.c_str()));
        }
        envp.push_back(nullptr);
        const int spawnError = ::posix_spawn(&pid_, argv[0].c_str(), &actions, &attributes, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(input[0]);
        ::close(output[1]);
        input_ = input[1];
        output_ = output[0];
        if (spawnError != 0) {
            pid_ = -1;
            error_ = "could not start " + argv[0] + ": " + systemMessage(spawnError);
        }
    }

    ~Child() { kill(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    const std::string& error() const { return error_; }

    void send(const std::string& line)
    {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // The next line of output; none at the end of output or after the time-out.
    std::optional<std::string> readLine(SteadyClock::time_point deadline)
    {
        while (true) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
            if (left <= 0) {
                return std::nullopt;
            }
            pollfd ready{output_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t count = ::read(output_, chunk, sizeof(chunk));
            if (count <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(count));
        }
    }

    // Reads lines until one satisfies `wanted`; the lines read are kept for the failure message.
    bool waitFor(const std::function<bool(const std::string&)>& wanted, std::string& seen)
    {
        const auto deadline = SteadyClock::now() + test::eventTimeout;
        while (const auto line = readLine(deadline)) {
            seen += *line + "\n";
            if (wanted(*line)) {
                return true;
            }
        }
        return false;
    }

    // Ends its input and waits for it to exit by itself. Its exit status, or none when it
    // did not exit in time (it is killed then) or had already been killed.
    std::optional<int> finish()
    {
        if (pid_ <= 0) {
            return std::nullopt;
        }
        ::close(input_);
        input_ = -1;
        // The end of its output is the sign it has exited.
        const auto deadline = SteadyClock::now() + test::eventTimeout;
        while (readLine(deadline)) { }
        if (SteadyClock::now() >= deadline) {
            kill();
            return std::nullopt;
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) { }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    bool running() const { return pid_ > 0; }

    void kill()
    {
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) { }
            pid_ = -1;
        }
        if (output_ >= 0) {
            ::close(output_);
            output_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
    std::string error_;
};

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), {}};
}

// Loopback up with multicast, a private /run, the bus, then the daemon; "ready" once the bus
// listens (clients wait for the daemon themselves). Runs until its input ends.
constexpr const char* namespaceScript = R"(set -e
dir=$1
ip link set lo up
ip link set lo multicast on
mount -t tmpfs -o mode=0755 zr-avahi-run /run
mkdir /run/avahi-daemon
address=$(dbus-daemon --config-file="$dir/bus.conf" --fork --print-address)
DBUS_SYSTEM_BUS_ADDRESS=$address avahi-daemon --file="$dir/avahi.conf" --no-drop-root --no-chroot --no-rlimits \
  --no-proc-title --debug >"$dir/avahi.log" 2>&1 &
echo ready
read -r line || true
)";

class AvahiDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to create the network namespace the private Avahi daemon runs in "
                            "(CI runs as root)";
        }
        for (const char* program : {"unshare", "ip", "mount", "dbus-daemon", "avahi-daemon"}) {
            ASSERT_TRUE(findSystemProgram(program)) << program
                                                    << " is missing (packages util-linux, iproute2, dbus-daemon, "
                                                       "avahi-daemon; scripts/install-deps installs them)";
        }
        const auto busSocket = dir_ / "bus";
        test::writeOpenBusConfig(dir_ / "bus.conf", busSocket, test::BusKind::system);
        // No address records: the test's services need none, and the daemon is running at once
        // instead of first probing for its host name.
        std::ofstream(dir_ / "avahi.conf") << R"([server]
host-name=zr-test
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=no
publish-hinfo=no
publish-workstation=no
publish-domain=no
)";
        busAddress_ = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + busSocket.string();
        namespace_.emplace(std::vector<std::string>{*findSystemProgram("unshare"), "--net", "--mount", "--pid",
                               "--fork", "--kill-child", "/bin/sh", "-c", namespaceScript, "sh", dir_.path().string()},
            std::vector<std::string>{}, dir_ / "namespace.log");
        ASSERT_EQ(namespace_->error(), "");
        std::string seen;
        ASSERT_TRUE(namespace_->waitFor([](const std::string& line) { return line == "ready"; }, seen))
            << seen << readFile(dir_ / "namespace.log");
    }

    void TearDown() override
    {
        // Each probe still running must end cleanly when its input ends: a sanitizer report
        // or a crash on the way out fails the test.
        for (const auto& probe : probes_) {
            if (probe->running()) {
                EXPECT_EQ(probe->finish(), 0) << diagnostics();
            }
        }
        probes_.clear();
        namespace_.reset();
    }

    Child& probe(std::vector<std::string> args)
    {
        args.insert(args.begin(), ZR_AVAHI_PROBE_PATH);
        probes_.push_back(std::make_unique<Child>(args, std::vector<std::string>{busAddress_}, dir_ / "probes.log"));
        EXPECT_EQ(probes_.back()->error(), "");
        return *probes_.back();
    }

    // What went wrong around the daemon, for failure messages.
    std::string diagnostics() const
    {
        return "\n--- namespace\n" + readFile(dir_ / "namespace.log") + "--- avahi-daemon\n"
            + readFile(dir_ / "avahi.log") + "--- probes\n" + readFile(dir_ / "probes.log");
    }

    // A "devices" line listing exactly these devices, in any order.
    static std::function<bool(const std::string&)> devicesAre(json::Json expected)
    {
        const auto byID = [](const json::Json& a, const json::Json& b) { return a.at("id") < b.at("id"); };
        std::sort(expected.begin(), expected.end(), byID);
        return [expected, byID](const std::string& line) {
            if (!line.starts_with("devices ")) {
                return false;
            }
            auto devices = json::Json::parse(line.substr(8));
            std::sort(devices.begin(), devices.end(), byID);
            return devices == expected;
        };
    }
    static std::function<bool(const std::string&)> lineIs(const std::string& expected)
    {
        return [expected](const std::string& line) { return line == expected; };
    }

    test::TempDir dir_;
    std::string busAddress_;
    std::optional<Child> namespace_;
    std::vector<std::unique_ptr<Child>> probes_;
};

TEST_F(AvahiDiscoveryTest, AdvertisedDeviceIsFoundWithItsTxtRecordAndGoesWhenWithdrawn)
{
    auto& browser = probe({"browse", "ZR-SELF-0001"});
    auto& self = probe({"publish", "This Machine", "49810", "id=ZR-SELF-0001", "name=This Machine"});
    auto& host = probe({"publish", "Studio Desk", "50000", "id=ZR-AAAA-0001", "name=Studio", "os=Debian GNU/Linux 12",
        "port=50000", "ip= 10.1.2.3 "});
    std::string seen;
    ASSERT_TRUE(self.waitFor(lineIs("established This Machine"), seen)) << seen << diagnostics();
    ASSERT_TRUE(host.waitFor(lineIs("established Studio Desk"), seen)) << seen << diagnostics();

    const auto studio = json::Json::parse(
        R"([{"id":"ZR-AAAA-0001","name":"Studio","os":"Debian GNU/Linux 12","host":"10.1.2.3","port":50000}])");
    ASSERT_TRUE(browser.waitFor(devicesAre(studio), seen)) << seen << diagnostics();

    host.send("withdraw");
    ASSERT_TRUE(host.waitFor(lineIs("withdrawn"), seen)) << seen << diagnostics();
    EXPECT_TRUE(browser.waitFor(devicesAre(json::Json::array()), seen)) << seen << diagnostics();
}

TEST_F(AvahiDiscoveryTest, TakenNameIsRenamedAndAServiceWhoseProcessEndsDisappears)
{
    // Both ask for the same name at once; whichever comes second is renamed.
    auto& browser = probe({"browse", "ZR-SELF-0001"});
    auto& first = probe({"publish", "Desk", "50001", "id=ZR-AAAA-0001"});
    auto& second = probe({"publish", "Desk", "50002", "id=ZR-BBBB-0002", "port=50002"});
    std::string seen;
    std::string firstName;
    std::string secondName;
    const auto established = [](std::string& name) {
        return [&name](const std::string& line) {
            name = line.starts_with("established ") ? line.substr(12) : "";
            return !name.empty();
        };
    };
    ASSERT_TRUE(first.waitFor(established(firstName), seen)) << seen << diagnostics();
    ASSERT_TRUE(second.waitFor(established(secondName), seen)) << seen << diagnostics();
    EXPECT_EQ(std::set<std::string>({firstName, secondName}), (std::set<std::string>{"Desk", "Desk #2"}));

    // Without a "name" key a device shows its service name.
    const json::Json firstDevice{
        {"id", "ZR-AAAA-0001"}, {"name", firstName}, {"os", ""}, {"host", nullptr}, {"port", 49810}};
    const json::Json secondDevice{
        {"id", "ZR-BBBB-0002"}, {"name", secondName}, {"os", ""}, {"host", nullptr}, {"port", 50002}};
    ASSERT_TRUE(browser.waitFor(devicesAre(json::Json::array({firstDevice, secondDevice})), seen))
        << seen << diagnostics();

    first.kill();
    EXPECT_TRUE(browser.waitFor(devicesAre(json::Json::array({secondDevice})), seen)) << seen << diagnostics();
}

} // namespace
} // namespace zr
