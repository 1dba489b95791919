#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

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

// Lowers the limit of open descriptors to what is open now, and restores it.
class NoSpareDescriptors {
public:
    NoSpareDescriptors()
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowestFree = fcntl(0, F_DUPFD, 0);
        close(lowestFree);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~NoSpareDescriptors() { restore(); }
    NoSpareDescriptors(const NoSpareDescriptors&) = delete;
    NoSpareDescriptors& operator=(const NoSpareDescriptors&) = delete;
    void restore() { setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

TEST(TcpListener, AnAcceptThatFailsIsRetriedAfterAPauseNotAtOnce)
{
    IoPool pool(1);
    const auto queue = SerialQueue::create("test.listener", pool);
    const auto scheduler = std::make_shared<FakeScheduler>(std::make_shared<FakeClock>());
    const auto listener = TcpListener::create(0, queue, pool, scheduler);
    test::EventQueue<TcpListener::State> states;
    test::EventQueue<bool> accepted;
    listener->start([&](tcp::socket) { accepted.push(true); },
        [&](TcpListener::State state, const std::optional<Error>&) { states.push(state); });
    ASSERT_EQ(states.pop(), TcpListener::State::ready);

    test::LogCapture logs;
    tcp::socket client(pool.context(), tcp::v4()); // opened while descriptors are left
    {
        NoSpareDescriptors limit;
        client.connect({boost::asio::ip::address_v4::loopback(), listener->port()});
        ASSERT_TRUE(test::eventually([&] { return acceptFailures(logs) >= 1; }));
        // The connection still waits; retrying at once would fail again and again.
        for (int round = 0; round < 3; ++round) {
            runSync(*queue, [] {});
        }
        EXPECT_EQ(acceptFailures(logs), 1U);
        EXPECT_EQ(scheduler->pendingCount(), 1U);
        limit.restore();
        scheduler->advance(TcpListener::acceptRetryDelay);
        EXPECT_TRUE(accepted.pop());
    }
    listener->cancel();
    EXPECT_EQ(states.pop(), TcpListener::State::cancelled);
    EXPECT_EQ(scheduler->pendingCount(), 0U);
}

} // namespace
} // namespace zr
