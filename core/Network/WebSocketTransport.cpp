#include "Network/WebSocketTransport.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "Network/AnyByteStream.h"
#include "Network/FrameTransport.h"
#include "Network/TlsClient.h"
#include "Network/TransportError.h"
#include "Support/Log.h"

namespace zr {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;

namespace {

const Log webSocketTransportLog("network.websocket");

// No compression: frames are mostly sealed, and so incompressible. One stream type for ws and
// wss: Beast's templates are built once.
using Stream = websocket::stream<AnyByteStream, false>;

Error networkError(const boost::system::error_code& error)
{
    return Error(static_cast<std::error_code>(error));
}

websocket::stream_base::timeout timeoutOption(std::chrono::seconds handshakeAndClose)
{
    websocket::stream_base::timeout option{};
    option.handshake_timeout = handshakeAndClose;
    option.idle_timeout = websocket::stream_base::none(); // the relay client watches for silence itself
    option.keep_alive_pings = false;
    return option;
}

} // namespace

struct WebSocketTransport::Connection {
    explicit Connection(const Strand& queueStrand) : strand(queueStrand) { }

    bool hasStream() const { return ws != nullptr; }

    beast::tcp_stream& tcp() { return ws->next_layer().tcp(); }

    Strand strand;
    std::shared_ptr<boost::asio::ssl::context> tls; // outlives `ws`, which refers to it
    std::unique_ptr<Stream> ws;
    beast::flat_buffer readBuffer;
};

std::shared_ptr<WebSocketTransport> WebSocketTransport::create(
    WebSocketUrl url, std::string queueLabel, IoPool& pool, std::shared_ptr<HostResolver> resolver)
{
    return std::shared_ptr<WebSocketTransport>(
        new WebSocketTransport(SerialQueue::create(std::move(queueLabel), pool), std::move(url), std::move(resolver)));
}

WebSocketTransport::WebSocketTransport(
    std::shared_ptr<SerialQueue> queue, WebSocketUrl url, std::shared_ptr<HostResolver> resolver)
    : FramedTransportBase(queue)
    , queue_(std::move(queue))
    , url_(std::move(url))
    , resolver_(std::move(resolver))
    , connection_(std::make_unique<Connection>(queue_->strand()))
    , sendBuffer_(queue_->strand())
{
}

WebSocketTransport::~WebSocketTransport() = default;

std::shared_ptr<WebSocketTransport> WebSocketTransport::self()
{
    return std::static_pointer_cast<WebSocketTransport>(shared_from_this());
}

void WebSocketTransport::start()
{
    if (started_.exchange(true)) {
        return;
    }
    boost::asio::post(queue_->strand(), [self = self()] {
        if (self->cancelled_ || self->isClosed()) {
            return;
        }
        self->resolve();
    });
}

void WebSocketTransport::resolve()
{
    // A started connection lives on while its name is looked up, as it does once connected;
    // a close lets go of it, and the lookup itself holds it only weakly.
    lookupHold_ = self();
    lookUpHost(resolver_, url_.host, url_.port, queue_,
        [weak = std::weak_ptr<WebSocketTransport>(self())](HostResolver::Outcome outcome) {
            const auto self = weak.lock();
            if (!self || self->cancelled_) {
                return;
            }
            self->lookupHold_.reset();
            if (const auto* error = std::get_if<Error>(&outcome)) {
                self->fail(*error);
                return;
            }
            self->connect(std::get<HostResolver::Endpoints>(outcome));
        });
}

void WebSocketTransport::connect(const HostResolver::Endpoints& endpoints)
{
    auto& connection = *connection_;
    if (url_.secure) {
        // An ordinary web server may offer TLS 1.2 at best; the peer is always verified.
        connection.tls = makeTlsClientContext(TLS1_2_VERSION);
        connection.ws = std::make_unique<Stream>(AnyByteStream(beast::tcp_stream(connection.strand), *connection.tls));
    } else {
        connection.ws = std::make_unique<Stream>(AnyByteStream(beast::tcp_stream(connection.strand)));
    }
    connection.tcp().expires_after(requestTimeout);
    connection.tcp().async_connect(
        endpoints, onQueue([self = self()](const boost::system::error_code& error, const tcp::endpoint& /*endpoint*/) {
            if (self->cancelled_) {
                return;
            }
            if (error) {
                self->fail(error);
                return;
            }
            boost::system::error_code ignored;
            self->connection_->tcp().socket().set_option(tcp::no_delay(true), ignored);
            FrameTransport::capRetransmitBackoff(self->connection_->tcp().socket());
            auto& stream = self->connection_->ws->next_layer();
            if (stream.tls() == nullptr) {
                self->upgrade();
                return;
            }
            if (const auto refused = prepareTlsClient(stream.tls()->native_handle(), self->url_.host)) {
                self->close(Error(refused));
                return;
            }
            stream.asyncTlsHandshake(boost::asio::ssl::stream_base::client,
                self->onQueue([self](const boost::system::error_code& handshakeError) {
                    if (self->cancelled_) {
                        return;
                    }
                    if (handshakeError) {
                        self->fail(handshakeError);
                        return;
                    }
                    self->upgrade();
                }));
        }));
}

void WebSocketTransport::upgrade()
{
    // From here the WebSocket's own timeouts apply.
    connection_->tcp().expires_never();
    auto& ws = *connection_->ws;
    ws.set_option(timeoutOption(requestTimeout));
    ws.read_message_max(maxMessageBytes);
    ws.async_handshake(url_.hostHeader(), url_.target, onQueue([self = self()](const boost::system::error_code& error) {
        if (self->cancelled_) {
            return;
        }
        if (error) {
            self->fail(error);
            return;
        }
        self->becomeUpgraded();
    }));
}

void WebSocketTransport::becomeUpgraded()
{
    upgraded_ = true;
    auto& ws = *connection_->ws;
    ws.binary(true);
    // One WebSocket frame per message, masked and written in large pieces.
    ws.auto_fragment(false);
    ws.write_buffer_bytes(std::size_t{64} * 1024);
    // Runs inside a read on the queue, and the stream it belongs to never outlives us.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view /*payload*/) {
        sawControlFrame(kind == websocket::frame_type::pong);
    });
    // Reading starts at once, so the pong can arrive; whatever comes before it waits.
    readNext();
    ws.async_ping({}, onQueue([self = self()](const boost::system::error_code& error) {
        if (error && !self->cancelled_) {
            self->fail(error);
        }
    }));
    writeNext();
}

void WebSocketTransport::sawControlFrame(bool isPong)
{
    if (!isPong || openPending_ || opened_) {
        return;
    }
    // Opening calls the owner, which must not happen inside Beast's read.
    openPending_ = true;
    boost::asio::post(queue_->strand(), [self = self()] { self->becomeOpen(); });
}

void WebSocketTransport::becomeOpen()
{
    if (cancelled_ || isClosed()) {
        return;
    }
    opened_ = true;
    notifyState(ConnectionState::ready);
    while (!early_.empty() && !isClosed()) {
        auto frame = std::move(early_.front());
        early_.pop_front();
        deliverFrame(frame.kind, std::move(frame.payload));
    }
}

void WebSocketTransport::readNext()
{
    auto& ws = *connection_->ws;
    ws.async_read(connection_->readBuffer,
        onQueue(
            [self = self()](const boost::system::error_code& error, std::size_t /*count*/) { self->onRead(error); }));
}

void WebSocketTransport::onRead(const boost::system::error_code& error)
{
    if (cancelled_ || isClosed()) {
        return;
    }
    if (error) {
        streamFailed_ = true;
        // Also a message above maxMessageBytes, a text message that is not UTF-8, bytes that
        // are not WebSocket at all, and the server's close frame.
        webSocketTransportLog.debug("connection to ", url_.host, " ended: ", error.message());
        close(networkError(error));
        return;
    }
    auto& buffer = connection_->readBuffer;
    const auto data = buffer.cdata();
    const ByteView message(static_cast<const std::uint8_t*>(data.data()), data.size());
    auto frame = WebSocketFrameMessage::read(message);
    if (frame) {
        countReceived(message.size());
    } else {
        webSocketTransportLog.debug("dropped a message of ", message.size(), " bytes that is not one frame");
    }
    buffer.consume(buffer.size());
    if (buffer.capacity() > std::size_t{1024} * 1024) {
        buffer.shrink_to_fit(); // a large message does not keep its memory for good
    }
    // Below the largest frame the owner's limit holds; else the message limit alone does.
    if (const auto limit = maxIncomingFrameBytes(); frame && limit < maxFrameBytes && frame->payload.size() > limit) {
        close(TransportError::frameTooLarge(static_cast<std::int64_t>(frame->payload.size())));
        return;
    }
    if (frame) {
        if (opened_) {
            deliverFrame(frame->kind, std::move(frame->payload));
        } else {
            early_.push_back(std::move(*frame));
        }
    }
    if (!isClosed()) {
        readNext();
    }
}

void WebSocketTransport::send(WireFrameKind kind, Bytes payload, SendCompletion completion)
{
    if (payload.size() > maxFrameBytes) {
        completeLater(std::move(completion), TransportError::frameTooLarge(static_cast<std::int64_t>(payload.size())));
        return;
    }
    const std::uint64_t frameBytes = payload.size() + WebSocketFrameMessage::headerSize;
    if (!started_ || !countSendUnlessClosed(frameBytes)) {
        completeLater(std::move(completion), TransportError::closed());
        return;
    }
    if (!takeSendBudget(frameBytes, completion)) {
        return;
    }
    const auto size = static_cast<std::uint32_t>(payload.size());
    Outgoing item{
        .header = WebSocketFrameMessage::header(kind, size),
        .payload = std::move(payload),
        .completion = std::move(completion),
    };
    boost::asio::post(queue_->strand(), [self = self(), item = std::move(item)]() mutable {
        self->writeQueue_.push_back(std::move(item));
        if (!self->writing_) {
            self->writeNext();
        }
    });
}

void WebSocketTransport::writeNext()
{
    if (cancelled_ || isClosed()) {
        // The connection is gone: everything still queued fails as the network would.
        auto abandoned = std::exchange(writeQueue_, {});
        const auto aborted = networkError(boost::asio::error::operation_aborted);
        for (auto& item : abandoned) {
            if (item.completion) {
                item.completion(aborted);
            }
        }
        return;
    }
    if (!upgraded_ || writing_ || writeQueue_.empty()) {
        return;
    }
    writing_ = true;
    const auto& item = writeQueue_.front();
    const std::array<boost::asio::const_buffer, 2> buffers{
        boost::asio::buffer(item.header), boost::asio::buffer(item.payload)};
    auto& ws = *connection_->ws;
    ws.async_write(buffers, onQueue([self = self()](const boost::system::error_code& error, std::size_t count) {
        self->onWritten(error, count);
    }));
}

void WebSocketTransport::onWritten(const boost::system::error_code& error, std::size_t count)
{
    writing_ = false;
    auto item = std::move(writeQueue_.front());
    writeQueue_.pop_front();
    returnSendBudget(item.header.size() + item.payload.size());
    if (error) {
        streamFailed_ = true;
        // The owner learns of the end before it learns which send failed.
        const auto failure = networkError(error);
        close(failure);
        sendBuffer_.releaseAll(failure);
        if (item.completion) {
            item.completion(failure);
        }
    } else if (cancelled_) {
        if (item.completion) {
            item.completion(std::nullopt);
        }
    } else {
        // Complete once the bytes have left the kernel's buffer, not when they entered it.
        std::vector<SendCompletion> completions;
        completions.push_back(std::move(item.completion));
        sendBuffer_.written(connection_->tcp().socket().native_handle(), count, std::move(completions));
    }
    writeNext();
}

void WebSocketTransport::fail(const boost::system::error_code& error)
{
    fail(networkError(error));
}

void WebSocketTransport::fail(const Error& failure)
{
    webSocketTransportLog.debug(
        "could not open ", url_.secure ? "wss" : "ws", " connection to ", url_.host, ": ", failure.description());
    if (isClosed()) {
        return;
    }
    notifyState(ConnectionState::failed, failure);
    close(failure);
}

void WebSocketTransport::cancelConnection()
{
    boost::asio::post(queue_->strand(), [self = self()] {
        self->cancelled_ = true;
        self->lookupHold_.reset();
        self->early_.clear();
        self->sendBuffer_.releaseAll(std::nullopt); // written: the closing handshake follows them
        auto& connection = *self->connection_;
        if (self->upgraded_ && !self->streamFailed_) {
            // A normal closure; the socket goes once the server answers, or at the time-out.
            auto& ws = *connection.ws;
            ws.set_option(timeoutOption(closeTimeout));
            ws.async_close(websocket::close_code::normal, self->onQueue([self](const boost::system::error_code& error) {
                if (error) {
                    self->connection_->tcp().close(); // the closing handshake could not run
                }
            }));
        } else if (connection.hasStream()) {
            connection.tcp().close(); // ends a connect, TLS handshake or upgrade in progress
        }
        if (!self->writing_) {
            self->writeNext();
        }
        self->notifyState(ConnectionState::cancelled);
    });
}

} // namespace zr
