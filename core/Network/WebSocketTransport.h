#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "Network/FramedTransportBase.h"
#include "Network/HostResolver.h"
#include "Network/SendBufferTracker.h"
#include "Network/WebSocketFrameMessage.h"
#include "Network/WebSocketUrl.h"
#include "Support/SerialQueue.h"

namespace zr {

// SessionTransport over one WebSocket (ws or wss): every frame is one binary message.
// The transport is ready when the server answers the ping sent right after the upgrade;
// messages that arrive before that are held and delivered after the ready state. It reports
// failed only for a connection that cannot be opened; a later network error closes it with
// that error. A frame above an incoming limit set below maxFrameBytes closes it with
// frameTooLarge, once read. A received message that is not exactly one frame (too short,
// unknown kind, wrong length word) is dropped and reading goes on; a text message is read
// as its UTF-8 bytes. A failed send closes the transport. Every network callback, frame delivery and send completion
// runs on the transport's queue, so frames reach the handler in arrival order.
class WebSocketTransport final : public FramedTransportBase {
public:
    // A frame at the payload limit fits, with a little room; the receiver holds no more.
    static constexpr std::size_t maxMessageBytes = 16'777'232;
    // Time allowed for the connection, the TLS handshake and the upgrade, each.
    static constexpr std::chrono::seconds requestTimeout{30};
    // How long a close waits for the server's close frame before the socket goes anyway.
    static constexpr std::chrono::seconds closeTimeout{5};

    // Nothing happens before start(). The URL's host is looked up by `resolver` (the system's
    // when null) unless it is a numeric address.
    static std::shared_ptr<WebSocketTransport> create(WebSocketUrl url, std::string queueLabel,
        IoPool& pool = IoPool::shared(), std::shared_ptr<HostResolver> resolver = nullptr);

    ~WebSocketTransport() override;

    // Connects, upgrades and pings.
    void start() override;

    // Payloads above maxFrameBytes are refused with frameTooLarge, as FrameTransport does.
    void send(WireFrameKind kind, Bytes payload, SendCompletion completion = nullptr) override;

    const std::shared_ptr<SerialQueue>& queue() const { return queue_; }
    const WebSocketUrl& url() const { return url_; }

private:
    struct Connection; // the Beast streams, kept out of this header

    struct Outgoing {
        std::array<std::uint8_t, WebSocketFrameMessage::headerSize> header;
        Bytes payload;
        SendCompletion completion;
    };

    WebSocketTransport(std::shared_ptr<SerialQueue> queue, WebSocketUrl url, std::shared_ptr<HostResolver> resolver);

    std::shared_ptr<WebSocketTransport> self();
    void resolve();
    void connect(const HostResolver::Endpoints& endpoints);
    void upgrade();
    void becomeUpgraded();
    void sawControlFrame(bool isPong);
    void becomeOpen();
    void readNext();
    void onRead(const boost::system::error_code& error);
    void writeNext();
    void onWritten(const boost::system::error_code& error, std::size_t count);
    void fail(const boost::system::error_code& error);
    void fail(const Error& failure);
    void cancelConnection() override;

    template <class Handler> auto onQueue(Handler&& handler)
    {
        return boost::asio::bind_executor(queue_->strand(), std::forward<Handler>(handler));
    }

    std::shared_ptr<SerialQueue> queue_;
    WebSocketUrl url_;
    std::shared_ptr<HostResolver> resolver_;
    std::atomic<bool> started_{false};

    // Touched on the queue only.
    std::unique_ptr<Connection> connection_;
    bool upgraded_ = false;
    bool openPending_ = false;
    bool opened_ = false;
    bool cancelled_ = false;
    std::shared_ptr<FramedTransportBase> lookupHold_; // this transport, while its name is looked up
    bool writing_ = false;
    SendBufferTracker sendBuffer_; // written frames whose bytes the kernel still holds
    bool streamFailed_ = false; // a read or write failed: no closing handshake is possible
    std::deque<WebSocketFrameMessage> early_; // accepted before onOpen
    std::deque<Outgoing> writeQueue_;
};

} // namespace zr
