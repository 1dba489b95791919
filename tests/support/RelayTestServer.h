#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "Models/RelayControlPacket.h"
#include "Network/RelayClient.h"
#include "Support/Bytes.h"
#include "support/Sync.h"

namespace zr::test {

enum class RelayCarrier { tcp, tls, ws, wss };

// A relay server on 127.0.0.1 for tests and benchmarks, with one endpoint per carrier (TCP,
// TLS, ws and wss; the secure two only with a certificate). It does what clients rely on:
// accepts "register" and "heartbeat" and acknowledges each ("registered", "heartbeat_ack"),
// answers "request_connect" with "connect_response" and tells the target with
// "incoming_tunnel", answers "join_tunnel" with "tunnel_ready" once both peers have joined,
// and from then on carries every frame unchanged between the two peers, whatever their
// carriers. On request it misbehaves: stays silent, leaves connections unserved, refuses,
// answers late, drops connections or sends whatever a test gives it.
class RelayTestServer {
public:
    struct Options {
        // For the tls and wss endpoints; without them only tcp and ws listen.
        std::filesystem::path certFile;
        std::filesystem::path keyFile;
        unsigned threads = 1;
        // Where a carrier listens (to start a relay again where an old one was); any free
        // port for a carrier not named.
        std::map<RelayCarrier, std::uint16_t> ports;
    };

    // What the relay says to "request_connect".
    enum class ConnectAnswer {
        grant, // credentials, or a refusal when the target is not registered
        refuseWithText, // ok false with the text set by setRefusalText
        refuseWithoutText, // ok false and no error
        omitToken, // ok true with a tunnel ID but no session token
    };

    // What the relay says to "join_tunnel".
    enum class JoinAnswer {
        ready, // ok true once both peers have joined
        refuseWithText,
        refuseWithoutText,
        never, // nothing at all
    };

    // One control packet as the relay read it.
    struct Received {
        std::uint64_t connection = 0;
        RelayCarrier carrier{};
        RelayControlPacket packet;
    };

    class Peer;

    RelayTestServer();
    explicit RelayTestServer(Options options);
    ~RelayTestServer();
    RelayTestServer(const RelayTestServer&) = delete;
    RelayTestServer& operator=(const RelayTestServer&) = delete;

    std::uint16_t port(RelayCarrier carrier) const;
    // The relay part of a client's settings that reaches this server over `carrier`.
    RelaySettings settings(RelayCarrier carrier) const;

    // Every relay control packet read before a tunnel was paired, in order, each once the
    // relay has acted on it.
    EventQueue<Received> packets;
    // "open <connection>" when a connection is served, "closed <connection>" when it ends,
    // "stalled" for one left alone.
    EventQueue<std::string> connections;

    // Reads everything and sends nothing (no acknowledgements, answers or announcements).
    void setSilent(bool silent);
    // New connections are accepted and left alone: no handshake, no upgrade, nothing read.
    void setStalled(bool stalled);
    void setConnectAnswer(ConnectAnswer answer);
    void setJoinAnswer(JoinAnswer answer);
    void setRefusalText(std::string text);
    // While holding, answers and announcements wait until releaseAnswers() sends them.
    void holdAnswers(bool hold);
    void releaseAnswers();

    // Closes the current control connection of a device, or every connection.
    void dropControl(const std::string& deviceID);
    void dropAll();
    // Writes raw bytes onto a device's control connection: onto the stream for TCP and TLS,
    // as one message (binary, or text when asked) for WebSocket. False when it has none.
    bool sendToControl(const std::string& deviceID, Bytes bytes, bool asText = false);
    // The same to one connection, by the number its "open" event carried.
    bool sendToConnection(std::uint64_t connection, Bytes bytes, bool asText = false);
    // The number of tunnels whose two peers are joined.
    std::size_t pairedTunnels() const;
    // The device's registration was read and its control connection is open. A client counts
    // itself connected once it has sent its registration, which may not have arrived yet.
    bool isRegistered(const std::string& deviceID) const;

private:
    struct Tunnel;
    class Listener;

    friend class Peer;

    void accept(RelayCarrier carrier);
    void handleFrame(const std::shared_ptr<Peer>& peer, Bytes frame);
    void handlePacket(const std::shared_ptr<Peer>& peer, const RelayControlPacket& packet);
    void peerEnded(const std::shared_ptr<Peer>& peer);
    void answer(const std::shared_ptr<Peer>& peer, const RelayControlPacket& packet);
    static bool sendTo(const std::shared_ptr<Peer>& peer, Bytes bytes, bool asText);
    void requestConnect(const std::shared_ptr<Peer>& peer, const RelayControlPacket& packet);
    void joinTunnel(const std::shared_ptr<Peer>& peer, const RelayControlPacket& packet);

    Options options_;
    boost::asio::io_context context_;
    std::unique_ptr<boost::asio::ssl::context> tls_;
    std::map<RelayCarrier, std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
    std::map<RelayCarrier, std::uint16_t> ports_;
    std::vector<std::thread> threads_;

    mutable std::mutex mutex_; // guards everything below
    bool silent_ = false;
    bool stalled_ = false;
    bool holding_ = false;
    ConnectAnswer connectAnswer_ = ConnectAnswer::grant;
    JoinAnswer joinAnswer_ = JoinAnswer::ready;
    std::string refusalText_ = "Refused by the test relay";
    std::uint64_t nextConnection_ = 0;
    std::uint64_t nextTunnel_ = 0;
    std::vector<std::pair<std::weak_ptr<Peer>, Bytes>> held_;
    std::map<std::uint64_t, std::shared_ptr<Peer>> peers_;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> stalledSockets_;
    std::map<std::string, std::weak_ptr<Peer>> controls_; // by device ID
    std::map<std::string, std::string> aliases_; // lower-case alias -> device ID
    std::map<std::string, std::shared_ptr<Tunnel>> tunnels_;
};

} // namespace zr::test
