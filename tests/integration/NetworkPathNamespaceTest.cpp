#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "Platform/NetlinkPathMonitor.h"
#include "Support/Error.h"
#include "Support/SerialQueue.h"
#include "support/Sync.h"
#include "support/XvfbServer.h"

extern char** environ; // NOLINT(readability-redundant-declaration): posix_spawn's environment

namespace zr {
namespace {

using namespace std::chrono_literals;

// The network path monitor against the kernel, in a network namespace of the test's own:
// the machine's interfaces are never touched, and the namespace goes when its last user
// (this thread, the monitor's sockets) does, even when the test fails half-way.

// Moves the calling thread into a fresh network namespace; moves it back on destruction.
class PrivateNetworkNamespace {
public:
    static std::unique_ptr<PrivateNetworkNamespace> enter(std::string& whyNot)
    {
        const int original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original < 0) {
            whyNot = "cannot open this thread's network namespace: " + systemMessage(errno);
            return nullptr;
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            whyNot = "cannot create a network namespace: " + systemMessage(errno);
            ::close(original);
            return nullptr;
        }
        return std::unique_ptr<PrivateNetworkNamespace>(new PrivateNetworkNamespace(original));
    }

    ~PrivateNetworkNamespace()
    {
        EXPECT_EQ(::setns(original_, CLONE_NEWNET), 0) << systemMessage(errno);
        ::close(original_);
    }
    PrivateNetworkNamespace(const PrivateNetworkNamespace&) = delete;
    PrivateNetworkNamespace& operator=(const PrivateNetworkNamespace&) = delete;

private:
    explicit PrivateNetworkNamespace(int original) : original_(original) { }
    int original_;
};

// Runs `ip` with the arguments in the calling thread's network namespace; its exit status.
int ip(const std::vector<std::string>& arguments)
{
    std::vector<std::string> args{"ip"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "ip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#define ZR_IP(...) ASSERT_EQ(ip({__VA_ARGS__}), 0) << "ip " << #__VA_ARGS__

TEST(NetworkPathNamespace, ReportsEachChangeOfAddressesAndRoutesOnce)
{
    std::string whyNot;
    if (::geteuid() != 0) {
        whyNot = "creating a network namespace and interfaces needs root";
    } else if (ip({"-V"}) != 0) {
        whyNot = "the ip program is missing (package iproute2)";
    }
    auto space = whyNot.empty() ? PrivateNetworkNamespace::enter(whyNot) : nullptr;
    if (!space) {
        if (test::integrationRequired()) {
            FAIL() << whyNot;
        }
        GTEST_SKIP() << whyNot;
    }

    const auto scheduler = std::make_shared<FakeScheduler>(std::make_shared<FakeClock>());
    NetlinkPathMonitor::Options options;
    options.scheduler = scheduler;
    options.debounce = 300ms;
    options.isWireless = [](const std::string&) { return false; };
    const auto monitor = NetlinkPathMonitor::create(options);
    const auto queue = SerialQueue::create("path-test");
    test::EventQueue<std::string> signatures;
    monitor->start(queue, [&](const NetworkPath& path) {
        EXPECT_TRUE(queue->isCurrent());
        signatures.push(path.signature());
    });
    // The current path at once, without waiting for the debounce.
    EXPECT_EQ(signatures.pop(), "unsatisfied|"); // even loopback is down in a new namespace

    // After a change: one report once the debounce delay has passed, of the state at that
    // time, however many events came before.
    const auto nextReport = [&] {
        EXPECT_TRUE(test::eventually([&] { return scheduler->pendingCount() > 0; })) << "no change seen";
        scheduler->advance(299ms);
        EXPECT_EQ(signatures.size(), 0U) << "reported before the debounce delay";
        scheduler->advance(1ms);
        return signatures.pop();
    };

    // An interface pair, both ends up, one with an address: available, but no default route.
    ZR_IP("link", "add", "zr0", "type", "veth", "peer", "name", "zr1");
    ZR_IP("link", "set", "zr1", "up");
    ZR_IP("link", "set", "zr0", "up");
    ZR_IP("address", "add", "10.77.0.2/24", "dev", "zr0");
    EXPECT_EQ(nextReport(), "unsatisfied|zr0:wiredEthernet");

    ZR_IP("route", "add", "default", "via", "10.77.0.1", "dev", "zr0");
    EXPECT_EQ(nextReport(), "satisfied|zr0:wiredEthernet");

    // The interface with the default route comes first.
    ZR_IP("address", "add", "10.78.0.2/24", "dev", "zr1");
    EXPECT_EQ(nextReport(), "satisfied|zr0:wiredEthernet,zr1:wiredEthernet");
    ZR_IP("address", "del", "10.78.0.2/24", "dev", "zr1");
    EXPECT_EQ(nextReport(), "satisfied|zr0:wiredEthernet");

    ZR_IP("route", "del", "default");
    EXPECT_EQ(nextReport(), "unsatisfied|zr0:wiredEthernet");

    ZR_IP("address", "del", "10.77.0.2/24", "dev", "zr0");
    ZR_IP("link", "set", "zr1", "down");
    EXPECT_EQ(nextReport(), "unsatisfied|");

    // Nothing after cancel, even for a change already on its way.
    ZR_IP("link", "set", "zr1", "up");
    EXPECT_TRUE(test::eventually([&] { return scheduler->pendingCount() > 0; }));
    monitor->cancel();
    scheduler->advance(1s);
    std::promise<void> drained;
    queue->post([&] { drained.set_value(); });
    drained.get_future().wait();
    EXPECT_EQ(signatures.size(), 0U);
}

} // namespace
} // namespace zr
