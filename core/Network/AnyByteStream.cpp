/*
 * Forwards each operation to the TCP or the TLS stream, whichever the constructor created; a set
 * tls_ decides. The header's templates erase the handler's type and pass its executor separately,
 * and the functions here bind the two together again before starting the operation, so completions
 * run where the caller expects.
 */
#include "Network/AnyByteStream.h"

#include <cassert>

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace zr {

namespace beast = boost::beast;

AnyByteStream::AnyByteStream(TcpStream tcp) : plain_(std::make_unique<TcpStream>(std::move(tcp)))
{
}

AnyByteStream::AnyByteStream(TcpStream tcp, boost::asio::ssl::context& tls)
    : tls_(std::make_unique<TlsStream>(std::move(tcp), tls))
{
}

// Moving leaves both pointers of the source null, so a moved-from stream may only be destroyed or
// assigned to.
AnyByteStream::AnyByteStream(AnyByteStream&& other) noexcept = default;
AnyByteStream& AnyByteStream::operator=(AnyByteStream&& other) noexcept = default;
AnyByteStream::~AnyByteStream() = default;

AnyByteStream::executor_type AnyByteStream::get_executor() noexcept
{
    return tls_ ? tls_->get_executor() : plain_->get_executor();
}

AnyByteStream::TcpStream& AnyByteStream::tcp()
{
    // Both kinds end in the same TcpStream type, so callers reach the socket and its time-outs in
    // one way.
    return tls_ ? beast::get_lowest_layer(*tls_) : *plain_;
}

void AnyByteStream::readSome(const MutableBuffers& buffers, const executor_type& executor, IoCompletion completion)
{
    // Binding makes the stream below use the executor passed in rather than ask the type-erased
    // handler for one.
    auto handler = boost::asio::bind_executor(executor, std::move(completion));
    if (tls_) {
        tls_->async_read_some(buffers, std::move(handler));
    } else {
        plain_->async_read_some(buffers, std::move(handler));
    }
}

void AnyByteStream::writeSome(const ConstBuffers& buffers, const executor_type& executor, IoCompletion completion)
{
    auto handler = boost::asio::bind_executor(executor, std::move(completion));
    if (tls_) {
        tls_->async_write_some(buffers, std::move(handler));
    } else {
        plain_->async_write_some(buffers, std::move(handler));
    }
}

void AnyByteStream::tlsHandshake(
    boost::asio::ssl::stream_base::handshake_type type, const executor_type& executor, Completion completion)
{
    // The stream must have been made with a TLS context; tls() tells callers whether it was. The
    // assert checks this only in builds without NDEBUG.
    assert(tls_);
    tls_->async_handshake(type, boost::asio::bind_executor(executor, std::move(completion)));
}

void AnyByteStream::tlsShutdown(const executor_type& executor, Completion completion)
{
    assert(tls_);
    tls_->async_shutdown(boost::asio::bind_executor(executor, std::move(completion)));
}

void AnyByteStream::teardownAsync(beast::role_type role, const executor_type& executor, Completion completion)
{
    using beast::websocket::async_teardown;
    auto handler = boost::asio::bind_executor(executor, std::move(completion));
    // The concrete stream type selects Beast's overload, so wss gets its TLS shutdown and ws a
    // plain TCP one.
    if (tls_) {
        async_teardown(role, *tls_, std::move(handler));
    } else {
        async_teardown(role, *plain_, std::move(handler));
    }
}

void beast_close_socket(AnyByteStream& stream)
{
    // Closes at the TCP layer even over TLS: after a time-out there is no waiting for the peer to
    // answer a close_notify.
    beast::close_socket(stream.tcp());
}

// The blocking counterpart of teardownAsync(), with the same choice of overload; the outcome is
// left in error.
void teardown(beast::role_type role, AnyByteStream& stream, boost::system::error_code& error)
{
    using beast::websocket::teardown;
    if (stream.tls_) {
        teardown(role, *stream.tls_, error);
    } else {
        teardown(role, *stream.plain_, error);
    }
}

} // namespace zr
