#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "Network/WebSocketUrl.h"
#include "Support/Bytes.h"
#include "support/Sync.h"

namespace zr::test {

struct WebSocketMessage {
    bool text = false;
    Bytes bytes;
};

// A WebSocket server on 127.0.0.1 (ws, or wss with a test certificate) that a test drives
// message by message from its own thread. It runs on a thread of its own.
class WebSocketTestServer {
public:
    enum class Behaviour {
        upgrade, // accepts the upgrade
        refuseUpgrade, // answers the upgrade request with 403 and closes
        dropOnConnect, // closes every connection as soon as it is accepted
    };

    struct Options {
        // wss with this certificate and key; ws when empty.
        std::filesystem::path certFile;
        std::filesystem::path keyFile;
        Behaviour behaviour = Behaviour::upgrade;
        // Sessions read (and so answer pings) from the start; otherwise from startReading().
        bool readAtOnce = true;
    };

    class Session;

    WebSocketTestServer();
    explicit WebSocketTestServer(Options options);
    ~WebSocketTestServer();
    WebSocketTestServer(const WebSocketTestServer&) = delete;
    WebSocketTestServer& operator=(const WebSocketTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    WebSocketUrl url(const std::string& host = "127.0.0.1", const std::string& target = "/ws") const;

    // The next connection whose upgrade succeeded; nothing when none comes in time.
    std::shared_ptr<Session> accept();

    // Why a connection did not become a session: "dropped", "refused", "tls: <reason>", ...
    EventQueue<std::string> failures;

private:
    void acceptNext();
    void serve(std::shared_ptr<Session> session);

    Options options_;
    boost::asio::io_context context_;
    std::unique_ptr<boost::asio::ssl::context> tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_;
    EventQueue<std::shared_ptr<Session>> sessions_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<Session>> all_; // to end them with the server
    std::thread thread_;
};

class WebSocketTestServer::Session : public std::enable_shared_from_this<Session> {
public:
    struct Streams;

    Session(boost::asio::io_context& context, boost::asio::ssl::context* tls);
    ~Session();

    // Every data message received, in order.
    EventQueue<WebSocketMessage> messages;
    // How reading ended, once: "close <code>" for a close frame, else the error's message.
    EventQueue<std::string> ends;

    // Of the upgrade request.
    std::string target() const;
    std::string host() const;

    // Reads (and answers pings) until `messageCount` data messages have come, or for good.
    void startReading(std::size_t messageCount = 0);
    // Each waits until the bytes are written and returns the error's message, or "".
    std::string sendBinary(ByteView bytes);
    std::string sendText(std::string_view text);
    // Past the WebSocket layer, straight onto the connection (for ws; with wss it goes
    // through TLS, and must not overlap a message Beast writes itself).
    std::string sendRaw(ByteView bytes);
    // Sends a close frame with this code (and reads on until the client answers).
    void close(std::uint16_t code);
    // Closes the socket at once.
    void drop();

private:
    friend class WebSocketTestServer;

    std::string write(bool text, bool raw, ByteView bytes);
    void readNext(std::size_t messagesLeft); // 0: no limit

    boost::asio::io_context& context_;
    std::unique_ptr<Streams> streams_;
    mutable std::mutex mutex_;
    std::string target_;
    std::string host_;
};

} // namespace zr::test
