#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "Platform/TcpPortProbe.h"

namespace zr {
namespace {

// A socket on a port the system chooses, listening or merely bound; closed when it goes.
class HeldPort {
public:
    HeldPort(std::uint32_t address, bool listening) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        const int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_addr.s_addr = htonl(address);
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets interface
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
        if (listening) {
            EXPECT_EQ(::listen(fd_, 1), 0);
        }
        socklen_t size = sizeof bound;
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets interface
        EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &size), 0);
        port_ = ntohs(bound.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

TEST(TcpPortProbe, APortIsTakenWhileAnotherSocketListensThereAndFreeOnceItCloses)
{
    struct Case {
        const char* name;
        std::uint32_t address;
        bool listening;
        bool taken;
    };
    const Case cases[] = {
        {"a listener on the loopback address", INADDR_LOOPBACK, true, true},
        {"a listener on every address", INADDR_ANY, true, true},
        // Bound with the same option the listener takes, and not listening: the listener may still open.
        {"a socket bound there without listening", INADDR_LOOPBACK, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint16_t port = 0;
        {
            const HeldPort held(c.address, c.listening);
            port = held.port();
            EXPECT_EQ(tcpPortTaken(port), c.taken);
        }
        EXPECT_FALSE(tcpPortTaken(port)); // closed: free again
    }
}

} // namespace
} // namespace zr
