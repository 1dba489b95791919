/*
 * Checks that a connection to an address in digits is not held up by another whose name lookup
 * hangs. The test forks, and the child enters private namespaces, puts a mute name server on
 * loopback and points the resolver's files at it. Then it starts two transports on one pool and
 * times the second. The namespaces must come before the mounts, and the mounts before the first
 * lookup. The child reports by exit code: 0 for success, 1 for failure, 77 when the surroundings
 * can't be set up, which the parent turns into a skip or a failure.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "Network/FrameTransport.h"
#include "Support/SerialQueue.h"
#include "support/Sync.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

namespace zr {
namespace {

using namespace std::chrono_literals;

constexpr int cannotIsolate = 77;

// Runs in a child process of its own: private mount and network namespaces in which the only
// name server is a socket on loopback that never answers, as a name server that hangs.
// Returns 0 when an address in digits connected at once while a name's lookup hung.
int connectWhileTheNameServerHangs(const std::filesystem::path& folder)
{
    // A new mount namespace starts as a copy, and shared mounts in it still pass changes on to
    // their peers. Making the whole tree private keeps the bind mounts below from reaching the
    // host's /etc.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0
        || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "cannot make private namespaces: %s\n", std::strerror(errno));
        return cannotIsolate;
    }
    // Loopback up.
    const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (control < 0 || ::ioctl(control, SIOCGIFFLAGS, &request) != 0) {
        return cannotIsolate;
    }
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(control, SIOCSIFFLAGS, &request) != 0) {
        return cannotIsolate;
    }
    // The name server: bound, never read.
    const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(53);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket stays open until the child exits. Queries pile up in it unanswered, whereas a
    // closed port would refuse them at once and end the lookup early.
    if (silent < 0 || ::bind(silent, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        return cannotIsolate;
    }
    const auto resolvConf = folder / "resolv.conf";
    const auto nsswitch = folder / "nsswitch.conf";
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // it is mounted.
    std::ofstream(resolvConf) << "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n";
    std::ofstream(nsswitch) << "hosts: files dns\n";
    if (::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0
        || ::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
        std::fprintf(stderr, "cannot replace the resolver's files: %s\n", std::strerror(errno));
        return cannotIsolate;
    }

    IoPool pool(2);
    // Port 0 lets the kernel choose a free port. No accept is needed, as the kernel completes
    // handshakes for a listening socket by itself.
    boost::asio::ip::tcp::acceptor listener(pool.context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = listener.local_endpoint().port();
    test::EventQueue<std::string> events;
    // The name is captured by value because the handler outlives the argument it was made from.
    const auto watch = [&events](const std::string& name) {
        return [&events, name](ConnectionState state, const std::optional<Error>& error) {
            if (state == ConnectionState::ready || state == ConnectionState::failed) {
                events.push(name + (state == ConnectionState::ready ? " ready" : " failed: ")
                    + (error ? error->description() : std::string()));
            }
        };
    };
    auto named = FrameTransport::create("relay.hang.test", port, TcpParameters{}, "test.named", pool);
    named->setOnStateChange(watch("named"));
    named->start();
    // The lookup is under way by now; it ends only when the resolver gives up (5 s).
    if (events.pop(300ms)) {
        std::fprintf(stderr, "the name's lookup did not hang\n");
        return 1;
    }
    const auto started = std::chrono::steady_clock::now();
    auto numeric = FrameTransport::create("127.0.0.1", port, TcpParameters{}, "test.numeric", pool);
    numeric->setOnStateChange(watch("numeric"));
    numeric->start();
    // This wait outlasts the 5 s lookup, so a numeric connection stuck behind it still shows up
    // with its delay.
    const auto first = events.pop(30s);
    const auto took
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "127.0.0.1 while the name server hangs: %s after %lld ms\n", first.value_or("nothing").c_str(),
        static_cast<long long>(took));
    named->close();
    numeric->close();
    // Both parts count: "numeric ready" after 5200 ms fails, and so does a quick report from the
    // named transport.
    return first == "numeric ready" && took < 1000 ? 0 : 1;
}

TEST(NetworkHungNameServer, AnAddressInDigitsConnectsAtOnceWhileANameHangs)
{
    test::TempDir folder;
    std::fflush(nullptr);
    // Unsharing affects the calling process, so a child does it and the test program keeps its own
    // network and mounts.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(connectWhileTheNameServerHangs(folder.path()));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == cannotIsolate) {
        if (test::integrationRequired()) {
            FAIL() << "cannot make private mount and network namespaces (needs root)";
        }
        GTEST_SKIP() << "cannot make private mount and network namespaces (needs root)";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace zr
