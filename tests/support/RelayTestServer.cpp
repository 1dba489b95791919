/*
 * Runs a relay inside the test process: it accepts connections over several carriers, answers
 * control packets and joins two peers into a tunnel whose frames pass unchanged. A peer reads one
 * frame at a time and hands it to handleFrame(), which forwards it to the partner or treats it as
 * a control packet. What is sent goes through enqueue() into the receiving peer's own queue, which
 * belongs to that peer's strand. The maps and the behaviour a test sets are guarded by the
 * server's mutex; decisions are made under it, and sending and closing follow once it is released.
 */
#include "support/RelayTestServer.h"

#include <algorithm>
#include <atomic>
#include <deque>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "Network/AnyByteStream.h"
#include "Network/FrameReader.h"
#include "Network/SessionTransport.h"
#include "Network/WebSocketFrameMessage.h"
#include "Network/WebSocketTransport.h"
#include "Support/Text.h"
#include "Support/Uuid.h"

namespace zr::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// A peer stops reading while its partner has this much waiting to be written.
constexpr std::size_t forwardBacklogLimit = std::size_t{4} * 1024 * 1024;
// Queued frames are gathered into one write up to this number: 40 waiting frames go out as 16, 16
// and 8.
constexpr std::size_t maxFramesPerWrite = 16;

Bytes controlFrame(const RelayControlPacket& packet)
{
    // The result is a header and its payload in one buffer, which a stream peer writes as it is
    // and a WebSocket peer sends as one message.
    const Bytes payload = json::encode(packet);
    const auto header
        = WebSocketFrameMessage::header(WireFrameKind::relayControl, static_cast<std::uint32_t>(payload.size()));
    Bytes frame(header.begin(), header.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

} // namespace

// requestConnect() makes a tunnel with both sides empty and joinTunnel() fills them. Peers own
// their tunnel while the tunnel only watches its peers, so there is no ownership cycle. Once
// `paired` is true it stays true, even when a side has gone.
struct RelayTestServer::Tunnel {
    std::string id;
    std::string token;
    std::weak_ptr<Peer> host;
    std::weak_ptr<Peer> controller;
    bool paired = false;
};

// One accepted connection. Its socket work runs on its own strand; what the server decides
// runs under the server's mutex.
class RelayTestServer::Peer : public std::enable_shared_from_this<Peer> {
public:
    // A peer starts as unknown; registering makes it control, joining makes it tunnel. There is no
    // way from one of these to the other: a tunnel peer cannot register and a control peer cannot
    // join.
    enum class Role { unknown, control, tunnel };

    Peer(RelayTestServer& relay, std::uint64_t connection, RelayCarrier kind)
        : server(relay)
        , id(connection)
        , carrier(kind)
    {
    }
    virtual ~Peer() = default;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    virtual void start() = 0;
    // Any thread: closes the socket at once.
    virtual void close() = 0;

    // Any thread: queues bytes to write, as one message on a WebSocket.
    void enqueue(Bytes bytes, bool text = false)
    {
        // Counted here and not on the strand, so that waitForDrain() also sees bytes that are
        // posted but not yet in outgoing_.
        queued_ += bytes.size();
        asio::post(executor(), [self = shared_from_this(), bytes = std::move(bytes), text]() mutable {
            self->outgoing_.push_back({std::move(bytes), text});
            // Only an idle peer starts a write here. While one is under way, its handler picks up
            // the new entry through writeNext(), so two writes never overlap.
            if (!self->writing_) {
                self->writeNext();
            }
        });
    }

    void setPartner(const std::shared_ptr<Peer>& partner)
    {
        // joinTunnel() gets here with the server's mutex held, so code that holds flowMutex_ must
        // not take the server's mutex.
        std::lock_guard lock(flowMutex_);
        partner_ = partner;
    }

    RelayTestServer& server;
    const std::uint64_t id;
    const RelayCarrier carrier;

    // Guarded by the server's mutex.
    Role role = Role::unknown;
    std::string deviceID;
    std::shared_ptr<Tunnel> tunnel;

protected:
    struct Outgoing {
        Bytes bytes;
        // Matters on a WebSocket only; stream peers write the bytes and ignore it.
        bool text = false;
    };

    // Gives the strand of this connection. readNext() and writeNext() must run on it, as they use
    // the read buffers and outgoing_ without a lock.
    virtual asio::any_io_executor executor() = 0;
    virtual void readNext() = 0;
    virtual void writeNext() = 0;

    void served()
    {
        // Pushed before the first read, so a test hears of the connection before any frame from it
        // is handled.
        server.connections.push("open " + std::to_string(id));
        readNext();
    }

    // On the strand, after a whole frame was read.
    void frameRead(Bytes frame)
    {
        // Handled first, so that the bytes just forwarded already count when the partner's backlog
        // is checked below.
        server.handleFrame(shared_from_this(), std::move(frame));
        // Forwarding pauses while the partner cannot keep up, so the relay's memory stays bounded.
        std::shared_ptr<Peer> partner;
        {
            std::lock_guard lock(flowMutex_);
            partner = partner_.lock();
        }
        if (partner && partner->waitForDrain(shared_from_this())) {
            return;
        }
        readNext();
    }

    void ended()
    {
        // Only the first call passes, so the server removes the peer and reports its closing once.
        if (!ended_.exchange(true)) {
            server.peerEnded(shared_from_this());
        }
    }

    // After a write: what was written no longer counts, and a paused reader may go on.
    void written(std::size_t bytes)
    {
        queued_ -= bytes;
        std::shared_ptr<Peer> waiting;
        {
            std::lock_guard lock(flowMutex_);
            // Reading stops above 4 MiB queued and goes on only at 2 MiB or less. With frames of 1
            // MiB it stops at about 5 and resumes at 2, instead of stopping and starting around
            // one value for each frame.
            if (queued_ <= forwardBacklogLimit / 2) {
                waiting = std::exchange(drainWaiter_, nullptr);
            }
        }
        if (waiting) {
            // This runs on the writer's strand, while readNext() has to run on the reader's own.
            asio::post(waiting->executor(), [waiting] { waiting->readNext(); });
        }
    }

    std::deque<Outgoing> outgoing_;
    bool writing_ = false;

private:
    // True when `reader` has to wait: it is told to read again once this peer drained.
    bool waitForDrain(const std::shared_ptr<Peer>& reader)
    {
        // written() lowers the count before it takes this lock. So either the check here sees the
        // lower count, or the waiter is stored in time for written() to find it, and no wake-up is
        // lost between the two.
        std::lock_guard lock(flowMutex_);
        if (queued_ <= forwardBacklogLimit) {
            return false;
        }
        drainWaiter_ = reader;
        return true;
    }

    // Atomic because any thread may add to it while the strand subtracts.
    std::atomic<std::size_t> queued_{0};
    std::atomic<bool> ended_{false};
    std::mutex flowMutex_;
    std::weak_ptr<Peer> partner_;
    // One slot is enough, as only the partner forwards to this peer with flow control. It is
    // filled only while that partner has stopped reading.
    std::shared_ptr<Peer> drainWaiter_;
};

namespace {

// Frames straight on the connection: over TCP, or over TLS through the type-erased stream,
// whose TLS templates are built once, in the engine.
template <class Stream> class StreamPeer final : public RelayTestServer::Peer {
public:
    StreamPeer(RelayTestServer& relay, std::uint64_t connection, RelayCarrier kind, std::unique_ptr<Stream> stream)
        : Peer(relay, connection, kind)
        , stream_(std::move(stream))
    {
    }

    void start() override
    {
        // Plain TCP has no handshake, but served() is still posted so that it runs on the strand
        // and not on the accepting handler's thread.
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            asio::post(executor(), [self = self()] { self->served(); });
        } else {
            stream_->asyncTlsHandshake(
                asio::ssl::stream_base::server, [self = self()](const boost::system::error_code& error) {
                    // A peer that fails here never reports "open", so a test sees only its
                    // "closed" event.
                    if (error) {
                        self->ended();
                        return;
                    }
                    self->served();
                });
        }
    }

    void close() override
    {
        asio::post(executor(), [self = self()] {
            boost::system::error_code ignored;
            // Only the TCP socket is shut, also under TLS. Errors are ignored, as the peer may be
            // closed more than once.
            self->socket().shutdown(tcp::socket::shutdown_both, ignored);
            self->socket().close(ignored);
        });
    }

private:
    std::shared_ptr<StreamPeer> self() { return std::static_pointer_cast<StreamPeer>(shared_from_this()); }

    tcp::socket& socket()
    {
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            return *stream_;
        } else {
            return stream_->tcp().socket();
        }
    }

    // The socket was accepted with a strand as its executor, so this is that strand.
    asio::any_io_executor executor() override { return socket().get_executor(); }

    void readNext() override
    {
        // A frame takes two reads: the fixed-size header, then as many bytes as it announces. The
        // next header is read only after frameRead() has dealt with the frame.
        asio::async_read(*stream_, asio::buffer(header_),
            [self = self()](const boost::system::error_code& error, std::size_t /*count*/) {
                if (error) {
                    self->ended();
                    return;
                }
                const auto header = FrameHeader::decode(self->header_);
                // Checked before the payload buffer is made, so a wild length cannot cause a huge
                // allocation.
                if (!fromRawValue<WireFrameKind>(header->kind) || header->length > SessionTransport::maxFrameBytes) {
                    self->close(); // a peer that breaks the framing is cut off
                    self->ended();
                    return;
                }
                // Header and payload are kept together, so the frame can be forwarded without
                // being built again.
                Bytes frame(FrameHeader::byteSize + header->length);
                std::copy(self->header_.begin(), self->header_.end(), frame.begin());
                // Without a payload the frame is complete already, and the second read is skipped.
                if (header->length == 0) {
                    self->frameRead(std::move(frame));
                    return;
                }
                // Taken before the move, which hands the storage over and leaves the pointer
                // valid. The handler holds `shared`, and so the storage, until the payload has
                // been read.
                auto* payload = frame.data() + FrameHeader::byteSize;
                auto shared = std::make_shared<Bytes>(std::move(frame));
                asio::async_read(*self->stream_, asio::buffer(payload, header->length),
                    [self, shared](const boost::system::error_code& payloadError, std::size_t /*count*/) {
                        if (payloadError) {
                            self->ended();
                            return;
                        }
                        self->frameRead(std::move(*shared));
                    });
            });
    }

    void writeNext() override
    {
        if (outgoing_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        // The buffers point to bytes owned by outgoing_. Entries appended during the write do not
        // move them, and entries are erased only in the handler.
        std::vector<asio::const_buffer> buffers;
        std::size_t bytes = 0;
        const std::size_t count = std::min(outgoing_.size(), maxFramesPerWrite);
        for (std::size_t i = 0; i < count; ++i) {
            buffers.emplace_back(outgoing_[i].bytes.data(), outgoing_[i].bytes.size());
            bytes += outgoing_[i].bytes.size();
        }
        asio::async_write(*stream_, buffers,
            [self = self(), count, bytes](const boost::system::error_code& error, std::size_t /*written*/) {
                // The written entries are still the first `count`, since enqueue() only adds at
                // the back.
                self->outgoing_.erase(
                    self->outgoing_.begin(), self->outgoing_.begin() + static_cast<std::ptrdiff_t>(count));
                // Subtracted even when the write failed, because the entries are gone from the
                // queue either way.
                self->written(bytes);
                if (error) {
                    self->writing_ = false;
                    self->close();
                    return;
                }
                self->writeNext();
            });
    }

    std::unique_ptr<Stream> stream_;
    std::array<std::uint8_t, FrameHeader::byteSize> header_{};
};

// ws and wss share one instantiation of Beast's templates.
class WebSocketPeer final : public RelayTestServer::Peer {
public:
    // No compression, which no client asks for: Beast's deflate code is not built.
    using Stream = websocket::stream<AnyByteStream, false>;

    WebSocketPeer(RelayTestServer& relay, std::uint64_t connection, RelayCarrier kind, std::unique_ptr<Stream> stream)
        : Peer(relay, connection, kind)
        , stream_(std::move(stream))
    {
        // A larger message makes the read fail, which ends the peer.
        stream_->read_message_max(WebSocketTransport::maxMessageBytes);
        // Sends each queued entry as a single WebSocket frame instead of splitting it.
        stream_->auto_fragment(false);
    }

    void start() override
    {
        // Whether there is TLS is known only at run time here, as both carriers share one stream
        // type. The order is fixed: TLS handshake if any, then the WebSocket upgrade, then
        // served().
        if (stream_->next_layer().tls() != nullptr) {
            stream_->next_layer().asyncTlsHandshake(
                asio::ssl::stream_base::server, [self = self()](const boost::system::error_code& error) {
                    if (error) {
                        self->ended();
                        return;
                    }
                    self->upgrade();
                });
        } else {
            asio::post(executor(), [self = self()] { self->upgrade(); });
        }
    }

    void close() override
    {
        asio::post(executor(), [self = self()] {
            boost::system::error_code ignored;
            // There is no WebSocket closing handshake, so to the client this looks like a dropped
            // connection.
            self->stream_->next_layer().tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
            self->stream_->next_layer().tcp().close();
        });
    }

private:
    std::shared_ptr<WebSocketPeer> self() { return std::static_pointer_cast<WebSocketPeer>(shared_from_this()); }

    asio::any_io_executor executor() override { return stream_->get_executor(); }

    void upgrade()
    {
        // Reads the HTTP upgrade request and answers it; before that no message can be read or
        // written.
        stream_->async_accept([self = self()](const boost::system::error_code& error) {
            if (error) {
                self->ended();
                return;
            }
            self->served();
        });
    }

    void readNext() override
    {
        stream_->async_read(buffer_, [self = self()](const boost::system::error_code& error, std::size_t /*count*/) {
            if (error) {
                self->ended();
                return;
            }
            const auto data = self->buffer_.cdata();
            const auto* bytes = static_cast<const std::uint8_t*>(data.data());
            // Copied before consume() releases the bytes, as buffer_ is used again for the next
            // message.
            Bytes message(bytes, bytes + data.size());
            self->buffer_.consume(self->buffer_.size());
            if (!WebSocketFrameMessage::read(message)) {
                self->readNext(); // not exactly one frame: dropped, as clients do
                return;
            }
            self->frameRead(std::move(message));
        });
    }

    void writeNext() override
    {
        if (outgoing_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        // The text flag is a setting of the stream and not of one write, so messages are written
        // one by one, each with its own flag.
        stream_->text(outgoing_.front().text);
        const auto& bytes = outgoing_.front().bytes;
        stream_->async_write(asio::buffer(bytes.data(), bytes.size()),
            [self = self()](const boost::system::error_code& error, std::size_t /*written*/) {
                // The write was reading from this entry, so it may be removed only now, and its
                // size must be taken first.
                const std::size_t size = self->outgoing_.front().bytes.size();
                self->outgoing_.pop_front();
                self->written(size);
                if (error) {
                    self->writing_ = false;
                    self->close();
                    return;
                }
                self->writeNext();
            });
    }

    std::unique_ptr<Stream> stream_;
    beast::flat_buffer buffer_;
};

} // namespace

RelayTestServer::RelayTestServer() : RelayTestServer(Options{})
{
}

RelayTestServer::RelayTestServer(Options options) : options_(std::move(options))
{
    std::vector<RelayCarrier> carriers{RelayCarrier::tcp, RelayCarrier::ws};
    // Without a certificate only tcp and ws listen, and port() gives 0 for tls and wss.
    if (!options_.certFile.empty()) {
        tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        // A client that offers nothing newer than TLS 1.2 fails the handshake.
        SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_3_VERSION);
        tls_->use_certificate_chain_file(options_.certFile.string());
        tls_->use_private_key_file(options_.keyFile.string(), asio::ssl::context::pem);
        carriers.push_back(RelayCarrier::tls);
        carriers.push_back(RelayCarrier::wss);
    }
    for (const auto carrier : carriers) {
        auto acceptor = std::make_unique<tcp::acceptor>(
            context_, tcp::endpoint{asio::ip::address_v4::loopback(), options_.ports[carrier]});
        // A configured port of 0 lets the system pick one, so the real number is read back from
        // the socket.
        ports_[carrier] = acceptor->local_endpoint().port();
        acceptors_[carrier] = std::move(acceptor);
        accept(carrier);
    }
    // Threads start last: the pending accepts give run() work, so it does not return at once, and
    // the port map is complete before any handler runs. A setting of 0 still gives one thread.
    for (unsigned i = 0; i < std::max(1U, options_.threads); ++i) {
        threads_.emplace_back([this] { context_.run(); });
    }
}

RelayTestServer::~RelayTestServer()
{
    // Closing the acceptors makes the pending accepts finish with an error, which ends each accept
    // loop.
    asio::post(context_, [this] {
        for (auto& [carrier, acceptor] : acceptors_) {
            boost::system::error_code ignored;
            acceptor->close(ignored);
        }
    });
    dropAll();
    {
        std::lock_guard lock(mutex_);
        for (const auto& socket : stalledSockets_) {
            asio::post(context_, [socket] {
                boost::system::error_code ignored;
                socket->close(ignored);
            });
        }
    }
    // Posted behind the closings above; a direct call could stop the context while they are still
    // queued.
    asio::post(context_, [this] { context_.stop(); });
    for (auto& thread : threads_) {
        thread.join();
    }
    // Handlers that never ran hold peers; they go with the context, after the maps.
    std::lock_guard lock(mutex_);
    peers_.clear();
    tunnels_.clear();
    held_.clear();
    stalledSockets_.clear();
}

std::uint16_t RelayTestServer::port(RelayCarrier carrier) const
{
    const auto found = ports_.find(carrier);
    return found == ports_.end() ? 0 : found->second;
}

RelaySettings RelayTestServer::settings(RelayCarrier carrier) const
{
    RelaySettings settings{.relayEnabled = true, .relayHost = "127.0.0.1", .relayPort = port(carrier)};
    // The stream carriers are described by host, port and a TLS flag. For ws and wss the scheme,
    // port and path all go into the host text, and the flag is left as it is.
    switch (carrier) {
    case RelayCarrier::tcp:
        break;
    case RelayCarrier::tls:
        settings.relayUseTLS = true;
        break;
    case RelayCarrier::ws:
        settings.relayHost = "ws://127.0.0.1:" + std::to_string(port(carrier)) + "/ws";
        break;
    case RelayCarrier::wss:
        settings.relayHost = "wss://127.0.0.1:" + std::to_string(port(carrier)) + "/ws";
        break;
    }
    return settings;
}

void RelayTestServer::accept(RelayCarrier carrier)
{
    // Each accepted socket gets a new strand as its executor. Handlers of one connection therefore
    // do not overlap, while different connections can run at the same time on several threads.
    acceptors_.at(carrier)->async_accept(
        asio::make_strand(context_), [this, carrier](const boost::system::error_code& error, tcp::socket socket) {
            if (error) {
                return; // closing
            }
            std::shared_ptr<Peer> peer;
            {
                std::lock_guard lock(mutex_);
                if (stalled_) {
                    // Kept so that the socket stays open: the client is connected but gets no
                    // handshake and no answer. Ending the stall affects new connections only;
                    // those held here are never served.
                    stalledSockets_.push_back(std::make_shared<tcp::socket>(std::move(socket)));
                    connections.push("stalled");
                } else {
                    const std::uint64_t id = ++nextConnection_;
                    socket.set_option(tcp::no_delay(true));
                    switch (carrier) {
                    case RelayCarrier::tcp:
                        peer = std::make_shared<StreamPeer<tcp::socket>>(
                            *this, id, carrier, std::make_unique<tcp::socket>(std::move(socket)));
                        break;
                    case RelayCarrier::tls:
                        peer = std::make_shared<StreamPeer<AnyByteStream>>(*this, id, carrier,
                            std::make_unique<AnyByteStream>(beast::tcp_stream(std::move(socket)), *tls_));
                        break;
                    case RelayCarrier::ws:
                        peer = std::make_shared<WebSocketPeer>(*this, id, carrier,
                            std::make_unique<WebSocketPeer::Stream>(
                                AnyByteStream(beast::tcp_stream(std::move(socket)))));
                        break;
                    case RelayCarrier::wss:
                        peer = std::make_shared<WebSocketPeer>(*this, id, carrier,
                            std::make_unique<WebSocketPeer::Stream>(
                                AnyByteStream(beast::tcp_stream(std::move(socket)), *tls_)));
                        break;
                    }
                    peers_[id] = peer;
                }
            }
            // Started once the peer is in peers_ and the mutex is free. A connection that fails at
            // once erases its entry in peerEnded(), and an entry added after that would stay
            // behind.
            if (peer) {
                peer->start();
            }
            accept(carrier);
        });
}

void RelayTestServer::handleFrame(const std::shared_ptr<Peer>& peer, Bytes frame)
{
    std::shared_ptr<Peer> partner;
    {
        std::lock_guard lock(mutex_);
        // Once paired, every frame is forwarded, even one of the control kind. Before that, a
        // tunnel peer's frames are treated like those of any other peer.
        if (peer->tunnel && peer->tunnel->paired) {
            // The other side is the controller when this peer is the host, and the host otherwise.
            // If it has gone already, the frame is dropped.
            partner = (peer->tunnel->host.lock() == peer ? peer->tunnel->controller : peer->tunnel->host).lock();
            if (!partner) {
                return;
            }
        }
    }
    if (partner) {
        partner->enqueue(std::move(frame)); // unchanged, whatever either carrier is
        return;
    }
    // The first header byte is the kind. Outside a paired tunnel, other kinds and packets that do
    // not decode are dropped without an answer, and the connection stays open.
    if (frame[0] != rawValue(WireFrameKind::relayControl)) {
        return;
    }
    const auto packet = json::tryDecode<RelayControlPacket>(ByteView(frame).subspan(FrameHeader::byteSize));
    if (!packet) {
        return;
    }
    handlePacket(peer, *packet);
    packets.push({peer->id, peer->carrier, *packet}); // once the relay has acted on it
}

void RelayTestServer::handlePacket(const std::shared_ptr<Peer>& peer, const RelayControlPacket& packet)
{
    // Each branch unlocks before it goes on, because answer(), requestConnect() and joinTunnel()
    // take the same mutex. A packet that does not fit the peer's role matches no branch and gets
    // no answer.
    std::unique_lock lock(mutex_);
    if (packet.action == RelayControlPacket::registerAction && peer->role != Peer::Role::tunnel && packet.deviceID) {
        peer->role = Peer::Role::control;
        peer->deviceID = *packet.deviceID;
        // A later registration of the same device takes over the entry; the earlier connection is
        // not closed.
        controls_[*packet.deviceID] = peer;
        if (packet.hostAlias) {
            // Stored and looked up in lower case, so "Desk" and "desk" name the same device. An
            // alias outlives its connection, but then leads to no registered peer.
            aliases_[asciiLowercased(*packet.hostAlias)] = *packet.deviceID;
        }
        lock.unlock();
        answer(peer, RelayControlPacket{.action = "registered", .ok = true});
    } else if (packet.action == RelayControlPacket::heartbeatAction && peer->role == Peer::Role::control) {
        lock.unlock();
        answer(peer, RelayControlPacket{.action = "heartbeat_ack"});
    } else if (packet.action == RelayControlPacket::requestConnectAction && peer->role == Peer::Role::control) {
        lock.unlock();
        requestConnect(peer, packet);
    } else if (packet.action == RelayControlPacket::joinTunnelAction && peer->role == Peer::Role::unknown) {
        lock.unlock();
        joinTunnel(peer, packet);
    }
}

void RelayTestServer::requestConnect(const std::shared_ptr<Peer>& peer, const RelayControlPacket& packet)
{
    const std::string target = packet.targetDeviceID.value_or("");
    RelayControlPacket response{
        .action = std::string(RelayControlPacket::connectResponseAction), .targetDeviceID = packet.targetDeviceID};
    std::shared_ptr<Peer> targetPeer;
    std::shared_ptr<Tunnel> tunnel;
    {
        std::lock_guard lock(mutex_);
        switch (connectAnswer_) {
        case ConnectAnswer::refuseWithText:
            response.ok = false;
            response.error = refusalText_;
            break;
        case ConnectAnswer::refuseWithoutText:
            response.ok = false;
            break;
        case ConnectAnswer::omitToken:
            response.ok = true;
            // The id is made up without a Tunnel behind it, so a later attempt to join it finds
            // nothing.
            response.tunnelID = "T-" + std::to_string(++nextTunnel_);
            break;
        case ConnectAnswer::grant: {
            std::string deviceID = target;
            // A registered device ID wins over an alias of the same text.
            if (!controls_.contains(deviceID)) {
                const auto alias = aliases_.find(asciiLowercased(target));
                deviceID = alias == aliases_.end() ? std::string() : alias->second;
            }
            const auto found = controls_.find(deviceID);
            targetPeer = found == controls_.end() ? nullptr : found->second.lock();
            if (!targetPeer) {
                response.ok = false;
                response.error = "Device is not registered with this relay";
                break;
            }
            tunnel = std::make_shared<Tunnel>();
            tunnel->id = "T-" + std::to_string(++nextTunnel_);
            tunnel->token = Uuid::random().string();
            // Entered before either side is told, so that even a very quick join finds it.
            tunnels_[tunnel->id] = tunnel;
            response.ok = true;
            response.tunnelID = tunnel->id;
            response.sessionToken = tunnel->token;
            break;
        }
        }
    }
    answer(peer, response);
    // Set only when the request was granted, and then `tunnel` is set as well. Both sides get the
    // same id and token, the one who asked being told first.
    if (targetPeer) {
        answer(targetPeer,
            RelayControlPacket{.action = std::string(RelayControlPacket::incomingTunnelAction),
                .tunnelID = tunnel->id,
                .sessionToken = tunnel->token});
    }
}

void RelayTestServer::joinTunnel(const std::shared_ptr<Peer>& peer, const RelayControlPacket& packet)
{
    RelayControlPacket refusal{.action = std::string(RelayControlPacket::tunnelReadyAction), .ok = false};
    std::vector<std::shared_ptr<Peer>> ready;
    {
        std::lock_guard lock(mutex_);
        switch (joinAnswer_) {
        case JoinAnswer::never:
            // The peer hears nothing and keeps its unknown role, so it may try again later.
            return;
        case JoinAnswer::refuseWithText:
            refusal.error = refusalText_;
            break;
        case JoinAnswer::refuseWithoutText:
            break;
        case JoinAnswer::ready: {
            const auto found = tunnels_.find(packet.tunnelID.value_or(""));
            const bool isHost = packet.role == RelayControlPacket::hostRole;
            const bool isController = packet.role == RelayControlPacket::controllerRole;
            // An unknown id, a wrong token and an unknown role all give the same refusal text.
            if (found == tunnels_.end() || packet.sessionToken != found->second->token || (!isHost && !isController)) {
                refusal.error = "Unknown tunnel";
                break;
            }
            auto& tunnel = *found->second;
            auto& slot = isHost ? tunnel.host : tunnel.controller;
            // A side counts as taken while its peer lives. After pairing neither side can be
            // filled again, whether its peer lives or not.
            if (!slot.expired() || tunnel.paired) {
                refusal.error = "Tunnel already joined";
                break;
            }
            slot = peer;
            peer->role = Peer::Role::tunnel;
            peer->tunnel = found->second;
            auto host = tunnel.host.lock();
            auto controller = tunnel.controller.lock();
            if (!host || !controller) {
                return; // the first peer waits for the second
            }
            // Done before the ready answers go out, so a frame sent in reply to one is forwarded
            // and not taken for a control packet.
            tunnel.paired = true;
            host->setPartner(controller);
            controller->setPartner(host);
            ready = {host, controller};
            break;
        }
        }
    }
    // An empty list means a refusal here, as the cases without an answer have returned already.
    if (ready.empty()) {
        answer(peer, refusal);
        return;
    }
    for (const auto& joined : ready) {
        answer(joined, RelayControlPacket{.action = std::string(RelayControlPacket::tunnelReadyAction), .ok = true});
    }
}

void RelayTestServer::answer(const std::shared_ptr<Peer>& peer, const RelayControlPacket& packet)
{
    Bytes frame = controlFrame(packet);
    {
        std::lock_guard lock(mutex_);
        // Silence comes before holding: an answer dropped here is not held and cannot be released
        // later. Forwarded tunnel frames and what sendTo() sends do not pass through here and are
        // not affected.
        if (silent_) {
            return;
        }
        if (holding_) {
            held_.emplace_back(peer, std::move(frame));
            return;
        }
    }
    peer->enqueue(std::move(frame));
}

void RelayTestServer::peerEnded(const std::shared_ptr<Peer>& peer)
{
    std::shared_ptr<Peer> partner;
    {
        std::lock_guard lock(mutex_);
        peers_.erase(peer->id);
        if (peer->role == Peer::Role::control) {
            const auto found = controls_.find(peer->deviceID);
            // If the device has registered again on a newer connection, the entry belongs to that
            // one and must outlive this peer.
            if (found != controls_.end() && found->second.lock() == peer) {
                controls_.erase(found);
            }
        }
        if (peer->tunnel) {
            // One half of a tunnel gone ends the other half too.
            partner = (peer->tunnel->host.lock() == peer ? peer->tunnel->controller : peer->tunnel->host).lock();
            // From now on the id cannot be joined. The partner still owns the Tunnel until its own
            // end brings it here, where erasing the same id again does nothing.
            tunnels_.erase(peer->tunnel->id);
            peer->tunnel.reset();
        }
    }
    peer->setPartner(nullptr);
    if (partner) {
        partner->close();
    }
    // Pushed last, so that a test woken by it finds the peer already gone from the maps.
    connections.push("closed " + std::to_string(peer->id));
}

void RelayTestServer::setSilent(bool silent)
{
    std::lock_guard lock(mutex_);
    // Applies to answers made from now on; what is already queued still goes out.
    silent_ = silent;
}

void RelayTestServer::setStalled(bool stalled)
{
    std::lock_guard lock(mutex_);
    stalled_ = stalled;
}

void RelayTestServer::setConnectAnswer(ConnectAnswer answer)
{
    std::lock_guard lock(mutex_);
    connectAnswer_ = answer;
}

void RelayTestServer::setJoinAnswer(JoinAnswer answer)
{
    std::lock_guard lock(mutex_);
    joinAnswer_ = answer;
}

void RelayTestServer::setRefusalText(std::string text)
{
    std::lock_guard lock(mutex_);
    refusalText_ = std::move(text);
}

void RelayTestServer::holdAnswers(bool hold)
{
    std::lock_guard lock(mutex_);
    // Ending the hold does not send what was held; that takes releaseAnswers(), which in turn
    // leaves the hold as it is.
    holding_ = hold;
}

void RelayTestServer::releaseAnswers()
{
    std::vector<std::pair<std::weak_ptr<Peer>, Bytes>> held;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the mutex and sent without it, in the order the answers were made. Peers
        // that have gone meanwhile are skipped.
        held.swap(held_);
    }
    for (auto& [weak, frame] : held) {
        if (auto peer = weak.lock()) {
            peer->enqueue(std::move(frame));
        }
    }
}

void RelayTestServer::dropControl(const std::string& deviceID)
{
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard lock(mutex_);
        const auto found = controls_.find(deviceID);
        if (found != controls_.end()) {
            peer = found->second.lock();
        }
    }
    if (peer) {
        // This only closes the socket. The registration goes later, when the failed read leads to
        // peerEnded().
        peer->close();
    }
}

void RelayTestServer::dropAll()
{
    std::vector<std::shared_ptr<Peer>> all;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, peer] : peers_) {
            // Collected first so that closing happens without the mutex; each entry leaves peers_
            // when its connection ends.
            all.push_back(peer);
        }
    }
    for (const auto& peer : all) {
        peer->close();
    }
}

bool RelayTestServer::sendToControl(const std::string& deviceID, Bytes bytes, bool asText)
{
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard lock(mutex_);
        const auto found = controls_.find(deviceID);
        if (found != controls_.end()) {
            peer = found->second.lock();
        }
    }
    return sendTo(peer, std::move(bytes), asText);
}

bool RelayTestServer::sendToConnection(std::uint64_t connection, Bytes bytes, bool asText)
{
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard lock(mutex_);
        const auto found = peers_.find(connection);
        if (found != peers_.end()) {
            peer = found->second;
        }
    }
    return sendTo(peer, std::move(bytes), asText);
}

bool RelayTestServer::sendTo(const std::shared_ptr<Peer>& peer, Bytes bytes, bool asText)
{
    if (!peer) {
        return false;
    }
    // The bytes go out as given, with no header added, so a test can also send broken frames. True
    // means that they were queued, not that they were written.
    peer->enqueue(std::move(bytes), asText);
    return true;
}

bool RelayTestServer::isRegistered(const std::string& deviceID) const
{
    std::lock_guard lock(mutex_);
    const auto found = controls_.find(deviceID);
    // The entry only watches its peer, so a connection that is already destroyed does not count.
    return found != controls_.end() && !found->second.expired();
}

std::size_t RelayTestServer::pairedTunnels() const
{
    std::lock_guard lock(mutex_);
    // peerEnded() erases a tunnel when either half ends, so only pairs with no half reported as
    // ended are counted.
    return static_cast<std::size_t>(
        std::count_if(tunnels_.begin(), tunnels_.end(), [](const auto& entry) { return entry.second->paired; }));
}

} // namespace zr::test
