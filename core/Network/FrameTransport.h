#pragma once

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
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "Network/FrameReader.h"
#include "Network/FramedTransportBase.h"
#include "Network/HostResolver.h"
#include "Network/SendBufferTracker.h"
#include "Support/Scheduler.h"
#include "Support/SerialQueue.h"

namespace zr {

// How an outgoing TCP connection is made. No-delay and keep-alive (15 s idle, 5 s
// interval, 3 probes) are always on; TLS, when asked for, is 1.3 or newer and verifies
// the server's certificate and name.
struct TcpParameters {
    bool useTLS = false;

    static TcpParameters makeParameters(bool useTLS) { return TcpParameters{.useTLS = useTLS}; }
};

// SessionTransport over one TCP connection, with or without TLS. Every connection
// callback, frame delivery, send completion and hand-over of held frames runs on the
// transport's queue. A network failure is a reset or a failed write; a stream that ends
// cleanly, or a peer that breaks the framing, closes without failed. A frame announced
// above the incoming limit is refused before its payload is read. Closing a TLS connection
// sends close_notify first and waits a short time for the peer's before the socket closes.
class FrameTransport final : public FramedTransportBase {
public:
    // An outgoing connection to host:port; nothing happens before start(). A name is looked up
    // by `resolver` (the system's when null); a numeric address connects without a lookup.
    static std::shared_ptr<FrameTransport> create(std::string host, std::uint16_t port, TcpParameters parameters,
        std::string queueLabel, IoPool& pool = IoPool::shared(), std::shared_ptr<HostResolver> resolver = nullptr);
    // An accepted connection; start() makes it ready at once.
    static std::shared_ptr<FrameTransport> create(
        boost::asio::ip::tcp::socket socket, std::string queueLabel, IoPool& pool = IoPool::shared());

    ~FrameTransport() override;

    // Times the wait for the peer's close_notify; set before start(). Real time by default.
    void setScheduler(std::shared_ptr<Scheduler> scheduler);
    void start() override;

    void send(WireFrameKind kind, Bytes payload, SendCompletion completion = nullptr) override;

    void closeNow() override;

    const std::shared_ptr<SerialQueue>& queue() const { return queue_; }
    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }

    // Applies no-delay, the keep-alive settings and the back-off cap to a connected socket.
    static void applySocketOptions(boost::asio::ip::tcp::socket& socket);
    // After a link was down for seconds, TCP's doubled retransmission timeout would leave the
    // stream silent for up to as long again once the link is back; capped, a stream resumes
    // within about this long. Where the kernel offers the cap (Linux 6.15 and later).
    static constexpr std::chrono::milliseconds maxRetransmitInterval{1000};
    static void capRetransmitBackoff(boost::asio::ip::tcp::socket& socket);

private:
    using Socket = boost::asio::ip::tcp::socket;
    using TlsStream = boost::asio::ssl::stream<Socket>;

    struct Outgoing {
        std::array<std::uint8_t, FrameHeader::byteSize> header;
        Bytes payload;
        SendCompletion completion;
    };

    FrameTransport(IoPool& pool, std::shared_ptr<SerialQueue> queue, std::string host, std::uint16_t port,
        TcpParameters parameters, std::optional<Socket> accepted, std::shared_ptr<HostResolver> resolver);

    std::shared_ptr<FrameTransport> self();
    Socket& socket();
    void resolve();
    void connect(const HostResolver::Endpoints& endpoints);
    void handshake();
    void becomeReady();
    void fail(Error error);
    void readNext();
    void onRead(const boost::system::error_code& error, std::size_t count);
    void writeNext();
    void cancelConnection() override;
    void closeAtDeadline();
    void shutdownTls();
    void startTlsShutdown();
    void lingerThenClose();
    void drainUntilPeerEnds();
    void closeSocket();

    template <class Handler> auto onQueue(Handler&& handler)
    {
        return boost::asio::bind_executor(queue_->strand(), std::forward<Handler>(handler));
    }

    std::shared_ptr<SerialQueue> queue_;
    std::string host_;
    std::uint16_t port_;
    TcpParameters parameters_;
    bool accepted_;

    // Touched on the queue only.
    std::shared_ptr<HostResolver> resolver_;
    std::shared_ptr<boost::asio::ssl::context> tlsContext_;
    std::unique_ptr<TlsStream> tls_;
    std::optional<Socket> plain_;
    FrameReader reader_;
    std::deque<Outgoing> writeQueue_;
    std::size_t writesInFlight_ = 0;
    SendBufferTracker sendBuffer_; // written frames whose bytes the kernel still holds
    bool started_ = false;
    bool ready_ = false;
    bool tlsEstablished_ = false;
    bool reading_ = false; // a read of the stream is under way
    bool shutdownAfterRead_ = false; // the TLS shutdown waits for that read to end
    bool cancelled_ = false;
    std::shared_ptr<FramedTransportBase> lookupHold_; // this transport, while its name is looked up
    std::optional<Error> failure_; // the network's error, once the connection failed
    std::shared_ptr<ScheduledTask> shutdownDeadline_;
    Bytes drained_; // what the peer still sends after our end, dropped

    std::atomic<bool> closeNow_{false};
    std::shared_ptr<Scheduler> scheduler_ GUARDED_BY(mutex_);
};

} // namespace zr
