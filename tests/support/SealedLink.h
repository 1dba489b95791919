#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "Models/ProtocolMessages.h"
#include "Network/FrameTransport.h"
#include "Security/SessionCipher.h"
#include "Transfer/SessionPayloadSender.h"

namespace zr::test {

// Ciphers for the two sides of one session, agreed as a real handshake would agree them.
std::pair<std::unique_ptr<SessionCipherProtocol>, std::unique_ptr<SessionCipherProtocol>> sessionCipherPair();

// One side of an established session, doing what the session engine does with sealed
// payloads: each one is sealed with the session's cipher and handed to the transport under
// one send lock, with the transport's send completion passed on; each packet received is
// opened and its payload handed on. Tests can hold back chosen payloads and let them go later.
class SealedEndpoint : public std::enable_shared_from_this<SealedEndpoint> {
public:
    using PayloadHandler = std::function<void(SessionPayloadKind kind, Bytes payload)>;
    using HoldPredicate = std::function<bool(SessionPayloadKind kind, ByteView payload)>;

    static std::shared_ptr<SealedEndpoint> create(
        std::shared_ptr<FrameTransport> transport, std::unique_ptr<SessionCipherProtocol> cipher);
    ~SealedEndpoint();

    // Set before start().
    void setOnPayload(PayloadHandler handler);
    void start();
    void close();

    void send(SessionPayloadKind kind, Bytes payload, PayloadSent sent);
    SessionPayloadSender sender();

    // Payloads for which `hold` says true are kept back, unsealed and unsent, from now on.
    void hold(HoldPredicate predicate);
    std::size_t heldCount() const;
    // Stops holding and sends what was held, in order.
    void releaseHeld();

    // Packets that did not open (there should be none).
    std::size_t openFailures() const;
    const std::shared_ptr<FrameTransport>& transport() const { return transport_; }

private:
    struct Held {
        SessionPayloadKind kind;
        Bytes payload;
        PayloadSent sent;
    };

    SealedEndpoint(std::shared_ptr<FrameTransport> transport, std::unique_ptr<SessionCipherProtocol> cipher);
    void sealAndSend(SessionPayloadKind kind, ByteView payload, PayloadSent sent);
    void sealAndSendLocked(SessionPayloadKind kind, ByteView payload, PayloadSent sent);

    std::shared_ptr<FrameTransport> transport_;
    std::unique_ptr<SessionCipherProtocol> cipher_;
    PayloadHandler onPayload_;
    std::mutex sendLock_; // sealing and handing over are one step
    mutable std::mutex holdMutex_;
    HoldPredicate hold_;
    std::deque<Held> held_;
    mutable std::mutex failureMutex_;
    std::size_t openFailures_ = 0;
};

// Two started FrameTransports over a loopback socket pair with a cipher pair: (controller, host).
std::pair<std::shared_ptr<SealedEndpoint>, std::shared_ptr<SealedEndpoint>> sealedPair(
    boost::asio::ip::tcp::socket controllerSocket, boost::asio::ip::tcp::socket hostSocket, IoPool& pool);

} // namespace zr::test
