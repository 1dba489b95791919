#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "Models/ProtocolMessages.h"
#include "Support/Bytes.h"
#include "Support/SerialQueue.h"

namespace zr::test {

// A TCP relay on loopback in front of a listening port, which a test can cut as a link
// drops: every connection it carries is closed on both sides at once while it keeps
// accepting new ones. It can also stop carrying bytes, as a peer that no longer reads its
// socket, and see every frame on the way (to drop or change it). Runs on a thread of its own.
class LinkProxy {
public:
    // Sees each whole frame in one direction (`toClient` from the target's side) on the
    // proxy's thread; may change the payload, and returns false to swallow the frame.
    using FrameFilter = std::function<bool(bool toClient, WireFrameKind kind, Bytes& payload)>;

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

    // While paused, a direction carries nothing more and reads nothing more (the sender's
    // bytes wait in its socket, an end of stream is not noticed); resuming carries what
    // waited. Applies to every connection, present and future.
    void pause(bool toServer, bool toClient);
    void resume();

    void setFrameFilter(FrameFilter filter);

private:
    struct Link;

    void accept();
    void pump(const std::shared_ptr<Link>& link, bool fromClient);
    void runOnThread(const std::function<void()>& step);
    void forward(const std::shared_ptr<Link>& link, bool fromClient, std::size_t size);

    IoPool pool_{1};
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t targetPort_;
    std::uint16_t port_ = 0;
    // Only touched on the proxy's thread, except the count.
    std::vector<std::weak_ptr<Link>> links_;
    std::atomic<int> accepted_{0};
    bool pausedToServer_ = false;
    bool pausedToClient_ = false;
    std::vector<std::function<void()>> waiting_; // reads done while paused
    FrameFilter filter_;
};

} // namespace zr::test
