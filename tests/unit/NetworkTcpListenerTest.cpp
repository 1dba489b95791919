#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "Network/TcpListener.h"
#include "Support/Clock.h"
#include "Support/Scheduler.h"
#include "support/LogCapture.h"
#include "support/Sync.h"

namespace zr {
namespace {

using boost::asio::ip::tcp;

std::size_t acceptFailures(const test::LogCapture& logs)
{
    const auto lines = logs.lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(),
        [](const std::string& line) { return line.find("accept failed") != std::string::npos; }));
}

// The descriptor of the socket listening on `port` in this process, or -1.
int listeningDescriptor(std::uint16_t port)
{
    for (int fd = 0; fd < 4096; ++fd) {
        int listening = 0;
        socklen_t size = sizeof listening;
        sockaddr_storage address{};
        socklen_t addressSize = sizeof address;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0
            || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressSize) != 0) {
            continue;
        }
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        const std::uint16_t bound = ntohs(address.ss_family == AF_INET6 ? v6->sin6_port : v4->sin_port);
        if (bound == port) {
            return fd;
        }
    }
    return -1;
}

TEST(TcpListener, AnAcceptThatFailsIsRetriedAfterAPauseNotAtOnce)
{
    IoPool pool(1);
    const auto queue = SerialQueue::create("test.listener", pool);
    const auto scheduler = std::make_shared<FakeScheduler>(std::make_shared<FakeClock>());
    const auto listener = TcpListener::create(0, queue, pool, scheduler);
    test::EventQueue<TcpListener::State> states;
    listener->start(
        [](tcp::socket) {}, [&](TcpListener::State state, const std::optional<Error>&) { states.push(state); });
    ASSERT_EQ(states.pop(), TcpListener::State::ready);

    test::LogCapture logs;
    // A listening socket shut down for reading fails every accept at once, as a shortage of
    // descriptors does while a connection waits.
    const int fd = listeningDescriptor(listener->port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(shutdown(fd, SHUT_RD), 0);
    ASSERT_TRUE(test::eventually([&] { return acceptFailures(logs) >= 1; }));
    for (int round = 0; round < 3; ++round) {
        runSync(*queue, [] {});
    }
    EXPECT_EQ(acceptFailures(logs), 1U);
    EXPECT_EQ(scheduler->pendingCount(), 1U);
    scheduler->advance(TcpListener::acceptRetryDelay);
    ASSERT_TRUE(test::eventually([&] { return acceptFailures(logs) >= 2; }));
    runSync(*queue, [] {});
    EXPECT_EQ(acceptFailures(logs), 2U);
    listener->cancel();
    EXPECT_EQ(states.pop(), TcpListener::State::cancelled);
    EXPECT_EQ(scheduler->pendingCount(), 0U);
}

} // namespace
} // namespace zr
