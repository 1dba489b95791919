/*
 * Gives tests blocking TCP on the loopback address. LoopbackAcceptor waits on a future that a
 * handler on the pool fulfils, while RawPeer makes blocking calls on its socket and lets most
 * errors out as exceptions. socketPair() uses the acceptor to build both ends of one connection.
 */
#include "support/Loopback.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "support/Sync.h"

namespace zr::test {

using boost::asio::ip::tcp;

LoopbackAcceptor::LoopbackAcceptor(IoPool& pool)
    : pool_(pool)
    , acceptor_(pool.context(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0))
{
}

std::uint16_t LoopbackAcceptor::port() const
{
    return acceptor_.local_endpoint().port();
}

tcp::socket LoopbackAcceptor::accept()
{
    std::promise<tcp::socket> accepted;
    auto result = accepted.get_future();
    acceptor_.async_accept(pool_.context(), [&accepted](const boost::system::error_code& error, tcp::socket socket) {
        if (error) {
            accepted.set_exception(std::make_exception_ptr(boost::system::system_error(error)));
        } else {
            accepted.set_value(std::move(socket));
        }
    });
    if (result.wait_for(eventTimeout) != std::future_status::ready) {
        // The handler refers to the local promise, so it must have run before this function
        // returns: cancelling makes it finish, and the wait below sees it through. The caller then
        // gets an unconnected socket.
        acceptor_.cancel();
        ADD_FAILURE() << "no connection arrived";
        result.wait();
        return tcp::socket(pool_.context());
    }
    return result.get();
}

RawPeer RawPeer::connect(IoPool& pool, std::uint16_t port)
{
    tcp::socket socket(pool.context());
    socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    // Keeps the system from holding small writes back to join them, which matters for
    // writeBytewise().
    socket.set_option(tcp::no_delay(true));
    return RawPeer(std::move(socket));
}

void RawPeer::write(ByteView bytes)
{
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()));
}

void RawPeer::writeBytewise(ByteView bytes)
{
    for (const std::uint8_t byte : bytes) {
        boost::asio::write(socket_, boost::asio::buffer(&byte, 1));
    }
}

Bytes RawPeer::read(std::size_t count)
{
    Bytes out(count);
    boost::asio::read(socket_, boost::asio::buffer(out));
    return out;
}

Bytes RawPeer::readToEnd()
{
    Bytes out;
    boost::system::error_code error;
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        const std::size_t n = socket_.read_some(boost::asio::buffer(buffer), error);
        // A failing read gives n = 0, so the insert adds nothing. Any error ends the loop, a reset
        // as well as an orderly end, and what came before is returned.
        out.insert(out.end(), buffer, buffer + n);
        if (error) {
            return out;
        }
    }
}

void RawPeer::shutdownSend()
{
    socket_.shutdown(tcp::socket::shutdown_send);
}

void RawPeer::close()
{
    boost::system::error_code ignored;
    socket_.close(ignored);
}

std::pair<tcp::socket, tcp::socket> socketPair(IoPool& pool)
{
    LoopbackAcceptor acceptor(pool);
    tcp::socket client(pool.context());
    // Connecting before accept() works because the system completes the connection in the
    // listening socket's queue.
    client.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), acceptor.port()));
    return {std::move(client), acceptor.accept()};
}

} // namespace zr::test
