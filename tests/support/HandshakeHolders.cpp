#include "support/HandshakeHolders.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace zr::test {

namespace {

using Clock = std::chrono::steady_clock;

// A non-blocking connection from `source` to the loopback address of its family, or -1.
int openFrom(const std::string& source, std::uint16_t port)
{
    sockaddr_storage from{};
    sockaddr_storage to{};
    socklen_t length = 0;
    int family = AF_INET;
    auto* from6 = reinterpret_cast<sockaddr_in6*>(&from);
    auto* from4 = reinterpret_cast<sockaddr_in*>(&from);
    if (::inet_pton(AF_INET6, source.c_str(), &from6->sin6_addr) == 1) {
        family = AF_INET6;
        from6->sin6_family = AF_INET6;
        auto* to6 = reinterpret_cast<sockaddr_in6*>(&to);
        to6->sin6_family = AF_INET6;
        to6->sin6_addr = in6addr_loopback;
        to6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else if (::inet_pton(AF_INET, source.c_str(), &from4->sin_addr) == 1) {
        from4->sin_family = AF_INET;
        auto* to4 = reinterpret_cast<sockaddr_in*>(&to);
        to4->sin_family = AF_INET;
        to4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    } else {
        return -1;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), length) != 0
        || (::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

HandshakeHolders::HandshakeHolders(std::uint16_t port, std::vector<std::string> sources, int perSource, Style style,
    Bytes helloFrame, std::chrono::milliseconds renewAfter, Start start)
    : port_(port)
    , sources_(std::move(sources))
    , perSource_(perSource)
    , style_(style)
    , hello_(std::move(helloFrame))
    , renewAfter_(renewAfter)
{
    if (start == Start::ownThread) {
        thread_ = std::thread([this] { run(); });
    }
}

HandshakeHolders::~HandshakeHolders()
{
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

void HandshakeHolders::run()
{
    struct Held {
        int fd = -1;
        std::size_t source = 0;
        bool connected = false;
        std::size_t sent = 0;
        Clock::time_point nextByte;
        Clock::time_point opened;
    };
    std::vector<Held> held;
    std::vector<int> perSource(sources_.size(), 0);
    const auto until = Clock::now() + std::chrono::minutes(2);
    const auto drop = [&](std::size_t index) {
        ::close(held[index].fd);
        --perSource[held[index].source];
        held[index] = held.back();
        held.pop_back();
    };
    char scratch[4096];
    while (!stop_ && Clock::now() < until) {
        // Every closed place is taken again at once, one a source a round.
        for (std::size_t source = 0; source < sources_.size(); ++source) {
            if (perSource[source] < perSource_) {
                const int fd = openFrom(sources_[source], port_);
                if (fd >= 0) {
                    held.push_back({fd, source, false, 0, Clock::now(), Clock::now()});
                    ++perSource[source];
                    ++made_;
                }
            }
        }
        std::vector<pollfd> polled;
        polled.reserve(held.size());
        for (const auto& connection : held) {
            polled.push_back({connection.fd, static_cast<short>(connection.connected ? POLLIN : POLLOUT), 0});
        }
        ::poll(polled.data(), polled.size(), 10);
        const auto now = Clock::now();
        for (std::size_t index = held.size(); index-- > 0;) {
            auto& connection = held[index];
            const short events = polled[index].revents;
            bool gone = (events & (POLLERR | POLLHUP)) != 0;
            if (!gone && (events & POLLIN) != 0) {
                const auto count = ::recv(connection.fd, scratch, sizeof scratch, 0);
                gone = count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            }
            if (!gone && !connection.connected && (events & POLLOUT) != 0) {
                connection.connected = true;
                if (style_ == Style::helloThenSilence || style_ == Style::renewing) {
                    gone = ::send(connection.fd, hello_.data(), hello_.size(), MSG_NOSIGNAL) < 0;
                    connection.sent = hello_.size();
                }
            }
            if (!gone && connection.connected && style_ == Style::slowLoris && connection.sent + 1 < hello_.size()
                && now >= connection.nextByte) {
                // Never the last byte: the hello is never whole.
                gone = ::send(connection.fd, hello_.data() + connection.sent, 1, MSG_NOSIGNAL) < 0;
                ++connection.sent;
                connection.nextByte = now + std::chrono::seconds(1);
            }
            if (!gone && style_ == Style::renewing && now - connection.opened >= renewAfter_) {
                drop(index); // the attacker's own close: its place is taken anew next round
                continue;
            }
            if (gone) {
                ++closed_;
                drop(index);
            }
        }
    }
    while (!held.empty()) {
        drop(held.size() - 1);
    }
}

} // namespace zr::test
