#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace zr {

// A byte stream over TCP, or over TLS on TCP, chosen at run time: the next layer of Beast's
// WebSocket stream, so that one instantiation of its templates serves ws and wss alike.
// Reads and writes pass through type-erased completion handlers (one indirect call per
// operation, nothing per byte). The TCP and TLS streams underneath are the ones Beast would
// use otherwise: their time-outs, TLS verification and close_notify stay as they were, and
// the WebSocket closing handshake tears the connection down as on the concrete stream.
class AnyByteStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using TcpStream = boost::beast::tcp_stream;
    using TlsStream = boost::beast::ssl_stream<TcpStream>;

    explicit AnyByteStream(TcpStream tcp);
    AnyByteStream(TcpStream tcp, boost::asio::ssl::context& tls);
    AnyByteStream(AnyByteStream&& other) noexcept;
    AnyByteStream& operator=(AnyByteStream&& other) noexcept;
    AnyByteStream(const AnyByteStream&) = delete;
    AnyByteStream& operator=(const AnyByteStream&) = delete;
    ~AnyByteStream();

    // NOLINTNEXTLINE(readability-identifier-naming): the names Asio and Beast call
    executor_type get_executor() noexcept;

    // The TCP connection under either kind.
    TcpStream& tcp();
    // The TLS stream, for its handshake and its verification settings; null over plain TCP.
    TlsStream* tls() { return tls_.get(); }

    template <class MutableBufferSequence, class ReadToken>
    // NOLINTNEXTLINE(readability-identifier-naming)
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token)
    {
        return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
            [this](auto&& handler, const MutableBuffers& list) {
                executor_type executor = boost::asio::get_associated_executor(handler, get_executor());
                readSome(list, executor, IoCompletion(std::forward<decltype(handler)>(handler)));
            },
            token, MutableBuffers(buffers));
    }

    template <class ConstBufferSequence, class WriteToken>
    // NOLINTNEXTLINE(readability-identifier-naming)
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token)
    {
        return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
            [this](auto&& handler, const ConstBuffers& list) {
                executor_type executor = boost::asio::get_associated_executor(handler, get_executor());
                writeSome(list, executor, IoCompletion(std::forward<decltype(handler)>(handler)));
            },
            token, ConstBuffers(buffers));
    }

    // The TLS handshake and close_notify, on a stream made with a TLS context only. They run
    // here, so that users of this stream do not build the TLS layer's templates again.
    template <class HandshakeToken>
    auto asyncTlsHandshake(boost::asio::ssl::stream_base::handshake_type type, HandshakeToken&& token)
    {
        return boost::asio::async_initiate<HandshakeToken, void(boost::system::error_code)>(
            [this](auto&& handler, boost::asio::ssl::stream_base::handshake_type kind) {
                executor_type executor = boost::asio::get_associated_executor(handler, get_executor());
                tlsHandshake(kind, executor, Completion(std::forward<decltype(handler)>(handler)));
            },
            token, type);
    }

    template <class ShutdownToken> auto asyncTlsShutdown(ShutdownToken&& token)
    {
        return boost::asio::async_initiate<ShutdownToken, void(boost::system::error_code)>(
            [this](auto&& handler) {
                executor_type executor = boost::asio::get_associated_executor(handler, get_executor());
                tlsShutdown(executor, Completion(std::forward<decltype(handler)>(handler)));
            },
            token);
    }

    // Beast's customisation points: how a WebSocket time-out closes the socket, and how the
    // closing handshake ends the connection (TLS close_notify first, over wss).
    // NOLINTNEXTLINE(readability-identifier-naming)
    friend void beast_close_socket(AnyByteStream& stream);
    friend void teardown(boost::beast::role_type role, AnyByteStream& stream, boost::system::error_code& error);
    template <class TeardownHandler>
    // NOLINTNEXTLINE(readability-identifier-naming)
    friend void async_teardown(boost::beast::role_type role, AnyByteStream& stream, TeardownHandler&& handler)
    {
        executor_type executor = boost::asio::get_associated_executor(handler, stream.get_executor());
        stream.teardownAsync(role, executor, Completion(std::forward<TeardownHandler>(handler)));
    }

private:
    // Each handler's executor travels beside it as an any_io_executor: the streams below post
    // to it, which Asio 1.81's type-erased completion executor cannot do.
    using IoCompletion = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using Completion = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    // The first buffers of a sequence, by value (empty ones left out): a partial read or
    // write is what *_some may do anyway; Beast passes a few at a time.
    template <class Buffer> class BufferList {
    public:
        using value_type = Buffer;
        using const_iterator = const Buffer*;

        template <class Sequence> explicit BufferList(const Sequence& sequence)
        {
            const auto end = boost::asio::buffer_sequence_end(sequence);
            for (auto it = boost::asio::buffer_sequence_begin(sequence); it != end && count_ < maxBuffers; ++it) {
                const Buffer buffer(*it);
                if (buffer.size() != 0) {
                    items_[count_++] = buffer;
                }
            }
        }

        const Buffer* begin() const { return items_.data(); }
        const Buffer* end() const { return items_.data() + count_; }

    private:
        static constexpr std::size_t maxBuffers = 16;
        std::array<Buffer, maxBuffers> items_{};
        std::size_t count_ = 0;
    };
    using MutableBuffers = BufferList<boost::asio::mutable_buffer>;
    using ConstBuffers = BufferList<boost::asio::const_buffer>;

    void readSome(const MutableBuffers& buffers, const executor_type& executor, IoCompletion completion);
    void writeSome(const ConstBuffers& buffers, const executor_type& executor, IoCompletion completion);
    void tlsHandshake(
        boost::asio::ssl::stream_base::handshake_type type, const executor_type& executor, Completion completion);
    void tlsShutdown(const executor_type& executor, Completion completion);
    void teardownAsync(boost::beast::role_type role, const executor_type& executor, Completion completion);

    std::unique_ptr<TcpStream> plain_; // one of the two is set
    std::unique_ptr<TlsStream> tls_;
};

} // namespace zr
