#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "Support/SerialQueue.h"

namespace zr::test {

// A TCP relay on loopback in front of a listening port, which a test can cut as a link
// drops: every connection it carries is closed on both sides at once while it keeps
// accepting new ones. Runs on a thread of its own.
class LinkProxy {
public:
    explicit LinkProxy(std::uint16_t targetPort);
    ~LinkProxy();
    LinkProxy(const LinkProxy&) = delete;
    LinkProxy& operator=(const LinkProxy&) = delete;

    std::uint16_t port() const { return port_; }

    // Closes every carried connection, both ends; with `reset` both peers get a reset
    // instead of an orderly end. Returns once the sockets are closed.
    void cut(bool reset);

    // Connections accepted so far.
    int accepted() const;

private:
    struct Link;

    void accept();
    void pump(const std::shared_ptr<Link>& link, bool fromClient);
    void runOnThread(const std::function<void()>& step);

    IoPool pool_{1};
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t targetPort_;
    std::uint16_t port_ = 0;
    // Only touched on the proxy's thread, except the count.
    std::vector<std::weak_ptr<Link>> links_;
    std::atomic<int> accepted_{0};
};

} // namespace zr::test
