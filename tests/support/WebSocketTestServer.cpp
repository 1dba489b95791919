/*
 * Runs a WebSocket server on one background thread and hands each upgraded connection to the test
 * as a Session. A connection passes from the acceptor through an optional TLS handshake and the
 * HTTP request to the upgrade, and lands in the queue behind accept(); one that fails on the way
 * leaves a text in `failures`. Session calls made by the test are posted to the server's context,
 * so streams are used on that thread alone and need no lock. The mutexes cover only what both
 * threads read directly. The server must outlive the test's use of a session's sending and closing
 * calls.
 */
#include "support/WebSocketTestServer.h"

#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "Network/AnyByteStream.h"

namespace zr::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// The connection's stream and the buffers its asynchronous reads write into. A Session holds it by
// pointer, so the server can release the socket while a test still keeps the Session.
struct WebSocketTestServer::Session::Streams {
    // ws and wss share one instantiation of Beast's templates; without compression, which the
    // client never offers, Beast's deflate code is not built.
    using Stream = websocket::stream<AnyByteStream, false>;

    beast::tcp_stream& tcp() { return ws->next_layer().tcp(); }
    bool secure() { return ws->next_layer().tls() != nullptr; }

    // Null until the accept handler fills it in, which happens before the session is listed or
    // served.
    std::unique_ptr<Stream> ws;
    // The request, its buffer and readBuffer are members because they must stay alive until the
    // read that was started on them completes.
    beast::flat_buffer requestBuffer;
    http::request<http::string_body> request;
    beast::flat_buffer readBuffer;
    bool ended = false;
};

WebSocketTestServer::WebSocketTestServer() : WebSocketTestServer(Options{})
{
}

// Port 0 lets the system pick a free port, which is then read back from the bound acceptor. This
// relies on context_, acceptor_ and port_ being declared in that order.
WebSocketTestServer::WebSocketTestServer(Options options)
    : options_(std::move(options))
    , acceptor_(context_, {asio::ip::address_v4::loopback(), 0})
    , port_(acceptor_.local_endpoint().port())
{
    if (!options_.certFile.empty()) {
        tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        tls_->use_certificate_chain_file(options_.certFile.string());
        tls_->use_private_key_file(options_.keyFile.string(), asio::ssl::context::pem);
    }
    // The first accept has to be pending before the thread starts, since run() returns at once
    // when the context has no work.
    acceptNext();
    thread_ = std::thread([this] { context_.run(); });
}

WebSocketTestServer::~WebSocketTestServer()
{
    // Sockets are closed on the context's own thread, because handlers running there may be using
    // them.
    asio::post(context_, [this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        std::lock_guard lock(mutex_);
        for (const auto& weak : all_) {
            if (const auto session = weak.lock()) {
                session->streams_->tcp().close();
            }
        }
    });
    // Everything left (a close waiting for the client, say) ends with the context.
    asio::post(context_, [this] { context_.stop(); });
    thread_.join();
    // A session a test still holds must not keep a socket of this context.
    std::lock_guard lock(mutex_);
    // The thread has been joined, so no handler can be using the streams. From here on a held
    // session is good only for its queues, target() and host().
    for (const auto& weak : all_) {
        if (const auto session = weak.lock()) {
            session->streams_.reset();
        }
    }
}

WebSocketUrl WebSocketTestServer::url(const std::string& host, const std::string& target) const
{
    return WebSocketUrl{.secure = tls_ != nullptr, .host = host, .port = port_, .target = target};
}

std::shared_ptr<WebSocketTestServer::Session> WebSocketTestServer::accept()
{
    // An empty pop becomes a null pointer, so the caller has to check for it.
    return sessions_.pop().value_or(nullptr);
}

void WebSocketTestServer::acceptNext()
{
    acceptor_.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
        // Returning without another acceptNext() ends the accept loop.
        if (error) {
            return; // the server is going away
        }
        if (options_.behaviour == Behaviour::dropOnConnect) {
            boost::system::error_code ignored;
            socket.close(ignored);
            failures.push("dropped");
        } else {
            auto session = std::make_shared<Session>(context_, tls_.get());
            beast::tcp_stream tcp(std::move(socket));
            session->streams_->ws = std::make_unique<Session::Streams::Stream>(
                tls_ ? AnyByteStream(std::move(tcp), *tls_) : AnyByteStream(std::move(tcp)));
            {
                // Listed only after `ws` is set, because the destructor calls tcp() on every
                // session it finds here, and tcp() dereferences `ws`.
                std::lock_guard lock(mutex_);
                all_.push_back(session);
            }
            serve(std::move(session));
        }
        // The next accept is armed without waiting for this connection's handshake, so several
        // clients can be in progress at once.
        acceptNext();
    });
}

// Handlers capture the shared session, which keeps it alive between steps even though all_ holds
// only weak pointers.
void WebSocketTestServer::serve(std::shared_ptr<Session> session)
{
    // Shared by both paths below: run directly for ws, or from the handshake handler for wss,
    // since no HTTP can be read before TLS is up.
    auto readRequest = [this, session] {
        auto& ws = *session->streams_->ws;
        http::async_read(ws.next_layer(), session->streams_->requestBuffer, session->streams_->request,
            [this, session, &ws](const boost::system::error_code& error, std::size_t /*count*/) {
                if (error) {
                    failures.push("request: " + error.message());
                    return;
                }
                auto& request = session->streams_->request;
                {
                    // target() and host() are called from the test's thread, so these two are
                    // written under the session's lock.
                    std::lock_guard lock(session->mutex_);
                    session->target_ = std::string(request.target());
                    session->host_ = std::string(request[http::field::host]);
                }
                if (options_.behaviour == Behaviour::refuseUpgrade) {
                    // The response is shared with the completion handler because async_write keeps
                    // a reference to it until the write is done.
                    auto response = std::make_shared<http::response<http::string_body>>(
                        http::status::forbidden, request.version());
                    response->set(http::field::content_length, "0");
                    http::async_write(ws.next_layer(), *response,
                        [this, session, response](const boost::system::error_code&, std::size_t) {
                            session->streams_->tcp().close();
                            // Reported after the close, so a test that sees "refused" knows the
                            // server's end is already shut.
                            failures.push("refused");
                        });
                    return;
                }
                ws.read_message_max(32 * 1024 * 1024); // beyond the client's limit, to test it
                // The request was already read above, to record its target and host, so it is
                // passed in here; otherwise Beast would wait for another one on the stream.
                ws.async_accept(request, [this, session](const boost::system::error_code& acceptError) {
                    if (acceptError) {
                        failures.push("upgrade: " + acceptError.message());
                        return;
                    }
                    sessions_.push(session);
                    if (options_.readAtOnce) {
                        // Called directly rather than through startReading(), as this already runs
                        // on the context's thread.
                        session->readNext(0);
                    }
                });
            });
    };
    if (session->streams_->secure()) {
        session->streams_->ws->next_layer().asyncTlsHandshake(
            asio::ssl::stream_base::server, [this, readRequest](const boost::system::error_code& error) {
                if (error) {
                    failures.push("tls: " + error.message());
                    return;
                }
                readRequest();
            });
    } else {
        readRequest();
    }
}

WebSocketTestServer::Session::Session(asio::io_context& context, asio::ssl::context* /*tls*/)
    : context_(context)
    , streams_(std::make_unique<Streams>())
{
}

// Defined here, where Streams is a complete type, which the unique_ptr needs to delete it.
WebSocketTestServer::Session::~Session() = default;

std::string WebSocketTestServer::Session::target() const
{
    std::lock_guard lock(mutex_);
    return target_;
}

std::string WebSocketTestServer::Session::host() const
{
    std::lock_guard lock(mutex_);
    return host_;
}

void WebSocketTestServer::Session::startReading(std::size_t messageCount)
{
    // Posted because the caller is on another thread; the captured `self` keeps the session alive
    // until the read starts.
    asio::post(context_, [self = shared_from_this(), messageCount] { self->readNext(messageCount); });
}

void WebSocketTestServer::Session::readNext(std::size_t messagesLeft)
{
    auto& ws = *streams_->ws;
    ws.async_read(streams_->readBuffer,
        [self = shared_from_this(), &ws, messagesLeft](const boost::system::error_code& error, std::size_t /*count*/) {
            auto& streams = *self->streams_;
            if (error) {
                // If reading was started more than once, each loop ends with an error, but only
                // the first is reported.
                if (!streams.ended) {
                    streams.ended = true;
                    // A close frame gives for example "close 1000"; a lost connection gives the
                    // error's own text.
                    self->ends.push(error == websocket::error::closed ? "close " + std::to_string(ws.reason().code)
                                                                      : error.message());
                }
                return;
            }
            const auto data = streams.readBuffer.cdata();
            const auto* bytes = static_cast<const std::uint8_t*>(data.data());
            self->messages.push({ws.got_text(), Bytes(bytes, bytes + data.size())});
            // Without this the next message would be appended behind this one and both delivered
            // together.
            streams.readBuffer.consume(streams.readBuffer.size());
            // Starting at 3, the calls go 3, 2, 1 and stop after the third message. 0 is passed on
            // unchanged and so never reaches the stopping value 1.
            if (messagesLeft != 1) {
                self->readNext(messagesLeft == 0 ? 0 : messagesLeft - 1);
            }
        });
}

std::string WebSocketTestServer::Session::write(bool text, bool raw, ByteView bytes)
{
    // Blocks until the write handler sets the promise. That wait is what lets the posted code
    // refer to `done` and to the caller's bytes without copying them, and it means this must not
    // be called on the context's thread.
    std::promise<std::string> done;
    asio::post(context_, [&, self = shared_from_this()] {
        const auto finish = [&done, self](const boost::system::error_code& error, std::size_t /*count*/) {
            done.set_value(error ? error.message() : "");
        };
        auto& ws = *streams_->ws;
        if (raw && !streams_->secure()) {
            // Past the tcp_stream too, which allows one write at a time and cannot know
            // that Beast may answer the client (a pong, a close) before this one completes.
            asio::async_write(streams_->tcp().socket(), asio::buffer(bytes.data(), bytes.size()), finish);
        } else if (raw) {
            asio::async_write(ws.next_layer(), asio::buffer(bytes.data(), bytes.size()), finish);
        } else {
            // The text or binary choice sticks to the stream, so it is set before each message.
            ws.text(text);
            ws.async_write(asio::buffer(bytes.data(), bytes.size()), finish);
        }
    });
    return done.get_future().get();
}

std::string WebSocketTestServer::Session::sendBinary(ByteView bytes)
{
    return write(false, false, bytes);
}

std::string WebSocketTestServer::Session::sendText(std::string_view text)
{
    return write(true, false, asBytes(text));
}

std::string WebSocketTestServer::Session::sendRaw(ByteView bytes)
{
    return write(false, true, bytes);
}

void WebSocketTestServer::Session::close(std::uint16_t code)
{
    asio::post(context_, [self = shared_from_this(), code] {
        // The handler has nothing to do, but its copy of `self` keeps the stream alive until the
        // closing handshake is over.
        self->streams_->ws->async_close(websocket::close_reason(code), [self](const boost::system::error_code&) {});
    });
}

void WebSocketTestServer::Session::drop()
{
    // Waits for the posted code, so the socket is closed by the time drop() returns. A read in
    // progress then fails and reports through `ends`.
    std::promise<void> done;
    asio::post(context_, [&, self = shared_from_this()] {
        // Shutdown fails if the client has already gone; the close follows either way.
        boost::system::error_code ignored;
        self->streams_->tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
        self->streams_->tcp().close();
        done.set_value();
    });
    done.get_future().get();
}

} // namespace zr::test
