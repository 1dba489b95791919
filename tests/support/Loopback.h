#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "Support/Bytes.h"
#include "Support/SerialQueue.h"

namespace zr::test {

// A listening socket on 127.0.0.1 with a port the system picks.
class LoopbackAcceptor {
public:
    explicit LoopbackAcceptor(IoPool& pool);
    std::uint16_t port() const;
    // Waits for the next connection (fails the test on time-out).
    boost::asio::ip::tcp::socket accept();

private:
    IoPool& pool_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

// A blocking peer that writes and reads raw bytes, to drive a transport byte by byte.
class RawPeer {
public:
    explicit RawPeer(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) { }
    static RawPeer connect(IoPool& pool, std::uint16_t port);

    void write(ByteView bytes);
    // Writes each byte in its own send call.
    void writeBytewise(ByteView bytes);
    // Reads exactly `count` bytes.
    Bytes read(std::size_t count);
    // Reads until the peer closes.
    Bytes readToEnd();
    void shutdownSend();
    void close();

private:
    boost::asio::ip::tcp::socket socket_;
};

// A connected pair of sockets on loopback: (client side, accepted side).
std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> socketPair(IoPool& pool);

} // namespace zr::test
