/*
 * Performs one HTTPS GET per call as a chain of asynchronous steps: lookup, connect, TLS
 * handshake, write, read and TLS shutdown, each started by the handler of the one before. The
 * handlers hold a shared_ptr to the Request, which keeps it alive while a step is pending. An
 * error up to the end of the read goes to fail(), which closes the socket and reports it. A reply
 * is reported as soon as it has been read, before the connection is shut down.
 */
#include "Network/HttpsClient.h"

#include <charconv>
#include <memory>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "Network/AnyByteStream.h"
#include "Network/HostResolver.h"
#include "Network/TlsClient.h"
#include "Support/SerialQueue.h"

namespace zr {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

Error requestError(const beast::error_code& error)
{
    return Error(static_cast<std::error_code>(error));
}

// One request from resolution to the last byte of the reply. Keeps itself alive through
// its handlers; the completion runs exactly once.
class Request : public std::enable_shared_from_this<Request> {
public:
    // A minimumTlsVersion of 0 stands for TLS 1.2. The stream is built on the strand of the queue
    // that also receives the lookup's outcome.
    Request(IoPool& pool, HttpsRequest request, HttpsCompletion completion)
        : queue_(SerialQueue::create("com.aldermoor.zrremote.https", pool))
        , strand_(queue_->strand())
        , tls_(makeTlsClientContext(request.minimumTlsVersion != 0 ? request.minimumTlsVersion : TLS1_2_VERSION))
        , stream_(beast::tcp_stream(strand_), *tls_)
        , request_(std::move(request))
        , completion_(std::move(completion))
    {
        // A body above this limit makes the read fail, so a reply cannot take up unbounded memory.
        parser_.body_limit(request_.maxBodyBytes);
    }

    // Uses shared_from_this(), so it can run only once a shared_ptr owns the request, not from the
    // constructor.
    void start()
    {
        if (const auto error = prepareTlsClient(stream_.tls()->native_handle(), request_.host)) {
            return fail(Error(error));
        }
        // One deadline covers connect, handshake, write and read together, as it is not renewed
        // between them. Time spent on the lookup counts against it, but the lookup itself is
        // bounded by the resolver's own limit.
        stream_.tcp().expires_after(request_.timeout);
        std::uint16_t port = 0;
        const auto* end = request_.port.data() + request_.port.size();
        // The whole text must be a number that fits 16 bits: "443" passes, "443x" stops before the
        // end, and "70000" or an empty text gives an error.
        if (const auto [at, error] = std::from_chars(request_.port.data(), end, port);
            error != std::errc() || at != end) {
            return fail(requestError(asio::error::service_not_found));
        }
        lookUpHost(nullptr, request_.host, port, queue_,
            [self = shared_from_this()](HostResolver::Outcome outcome) { self->onResolved(std::move(outcome)); });
    }

private:
    void onResolved(HostResolver::Outcome outcome)
    {
        if (const auto* error = std::get_if<Error>(&outcome)) {
            return fail(*error);
        }
        // The endpoints are tried in order until one connects.
        stream_.tcp().async_connect(std::get<HostResolver::Endpoints>(outcome),
            [self = shared_from_this()](
                beast::error_code connectError, const asio::ip::tcp::endpoint&) { self->onConnected(connectError); });
    }

    void onConnected(beast::error_code error)
    {
        if (error) {
            return fail(requestError(error));
        }
        // The result is not checked: without no-delay the request still works, so a failure here
        // does not end it.
        stream_.tcp().socket().set_option(asio::ip::tcp::no_delay(true), error);
        stream_.asyncTlsHandshake(asio::ssl::stream_base::client,
            [self = shared_from_this()](beast::error_code handshakeError) { self->onHandshake(handshakeError); });
    }

    void onHandshake(beast::error_code error)
    {
        if (error) {
            return fail(requestError(error));
        }
        message_.method(http::verb::get);
        message_.target(request_.target);
        // Beast writes HTTP/1.1 as 11.
        message_.version(11);
        const std::string& host = request_.host;
        // A bare IPv6 address needs brackets in the Host field, so that its colons are not read as
        // the start of a port: "::1" becomes "[::1]".
        message_.set(http::field::host, host.find(':') != std::string::npos ? "[" + host + "]" : host);
        // The write refers to message_ until it ends, which is why the message is a member and not
        // a local. The same holds for buffer_ and parser_ during the read.
        http::async_write(stream_, message_,
            [self = shared_from_this()](beast::error_code writeError, std::size_t) { self->onWritten(writeError); });
    }

    void onWritten(beast::error_code error)
    {
        if (error) {
            return fail(requestError(error));
        }
        http::async_read(stream_, buffer_, parser_,
            [self = shared_from_this()](beast::error_code readError, std::size_t) { self->onRead(readError); });
    }

    void onRead(beast::error_code error)
    {
        if (error) {
            return fail(requestError(error));
        }
        auto& response = parser_.get();
        // Whatever its status, a complete reply counts as success: a 404 arrives here with no
        // error. The body is moved out, as the parser is not used again.
        complete(std::nullopt, HttpsReply{.status = response.result_int(), .body = std::move(response.body())});
        // close_notify tells the server the connection ends here rather than being cut off;
        // the deadline bounds the wait for its answer.
        stream_.tcp().expires_after(tlsShutdownTimeout);
        // The outcome of the shutdown is ignored, because the reply is already delivered and the
        // socket closes either way.
        stream_.asyncTlsShutdown([self = shared_from_this()](beast::error_code) { self->closeSocket(); });
    }

    void fail(const Error& error)
    {
        // Closed first, so the completion runs with the connection already gone.
        closeSocket();
        complete(error, {});
    }

    void complete(const std::optional<Error>& error, HttpsReply reply)
    {
        // Emptying completion_ before the call means that a later complete() finds nothing to run.
        if (auto completion = std::exchange(completion_, nullptr)) {
            completion(error, std::move(reply));
        }
    }

    void closeSocket()
    {
        // Errors are dropped because the socket may never have been opened, as when the port is
        // invalid, or may already be disconnected.
        beast::error_code ignored;
        stream_.tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        stream_.tcp().socket().close(ignored);
    }

    // Members are initialised in this order, and stream_ needs strand_ and tls_, so both must stay
    // declared above it.
    std::shared_ptr<SerialQueue> queue_;
    Strand strand_;
    std::shared_ptr<asio::ssl::context> tls_;
    AnyByteStream stream_; // over TLS: the TLS layer's templates are built once, with the stream
    HttpsRequest request_;
    HttpsCompletion completion_;
    http::request<http::empty_body> message_;
    beast::flat_buffer buffer_;
    http::response_parser<http::string_body> parser_;
};

} // namespace

void httpsGet(IoPool& pool, HttpsRequest request, HttpsCompletion completion)
{
    auto operation = std::make_shared<Request>(pool, std::move(request), std::move(completion));
    // Posted, so that even a failure at the very start is not reported from inside this call.
    // Until the first handler exists, this task's reference keeps the request alive.
    asio::post(pool.context(), [operation] { operation->start(); });
}

} // namespace zr
