/*
 * Joins two in-process ends of an encrypted session so that tests can pass payloads through real
 * ciphers and frame transports. An outgoing payload goes through the hold check, is sealed under
 * the send lock and is handed to the transport; an incoming packet is opened in the transport's
 * frame callback and its payload given to the handler. That callback reads the handler without a
 * lock, which is why it has to be set before start(). Separate mutexes guard the sealing order,
 * the held payloads and the failure count.
 */
#include "support/SealedLink.h"

#include "Platform/OpenSslCrypto.h"
#include "Support/Log.h"

namespace zr::test {
namespace {
const Log sealedLinkLog("test.sealedlink");
}

std::pair<std::unique_ptr<SessionCipherProtocol>, std::unique_ptr<SessionCipherProtocol>> sessionCipherPair()
{
    const auto controllerKey = crypto::X25519PrivateKey::generate();
    const auto hostKey = crypto::X25519PrivateKey::generate();
    const Bytes clientNonce = crypto::randomBytes(32);
    const Bytes serverNonce = crypto::randomBytes(32);
    const Bytes controllerIdentity = crypto::Ed25519PrivateKey::generate().publicKeyRaw();
    const Bytes hostIdentity = crypto::Ed25519PrivateKey::generate().publicKeyRaw();
    auto controller = std::make_unique<SessionCipher>(
        controllerKey, hostKey.publicKeyRaw(), clientNonce, serverNonce, controllerIdentity, hostIdentity, true);
    // Nonces and identities keep the order used for the controller; only the key halves swap and
    // the last flag flips, so both ends agree on the same inputs.
    auto host = std::make_unique<SessionCipher>(
        hostKey, controllerKey.publicKeyRaw(), clientNonce, serverNonce, controllerIdentity, hostIdentity, false);
    return {std::move(controller), std::move(host)};
}

std::shared_ptr<SealedEndpoint> SealedEndpoint::create(
    std::shared_ptr<FrameTransport> transport, std::unique_ptr<SessionCipherProtocol> cipher)
{
    // The constructor is private, so make_shared cannot reach it. Shared ownership is required
    // because start() and sender() rely on weak_from_this().
    return std::shared_ptr<SealedEndpoint>(new SealedEndpoint(std::move(transport), std::move(cipher)));
}

SealedEndpoint::SealedEndpoint(std::shared_ptr<FrameTransport> transport, std::unique_ptr<SessionCipherProtocol> cipher)
    : transport_(std::move(transport))
    , cipher_(std::move(cipher))
{
}

SealedEndpoint::~SealedEndpoint()
{
    // The transport is shared and may outlive the endpoint, so it is closed here rather than left
    // to its last owner.
    transport_->close();
}

void SealedEndpoint::setOnPayload(PayloadHandler handler)
{
    onPayload_ = std::move(handler);
}

void SealedEndpoint::start()
{
    // Captured weakly, since the endpoint owns the transport and a strong reference in the
    // callback would keep the endpoint alive with it.
    transport_->setOnFrame([weak = weak_from_this()](WireFrameKind kind, Bytes packet) {
        auto self = weak.lock();
        if (!self || kind != WireFrameKind::encryptedPacket) {
            return;
        }
        OpenedPayload opened;
        try {
            opened = self->cipher_->open(packet);
        } catch (const std::exception& error) {
            // A packet that fails to open is counted and dropped, and the link stays up for the
            // ones after it.
            sealedLinkLog.error("packet did not open: ", error.what());
            std::lock_guard lock(self->failureMutex_);
            ++self->openFailures_;
            return;
        }
        // No endpoint lock is held here, so the handler may itself call send().
        if (self->onPayload_) {
            self->onPayload_(opened.kind, std::move(opened.payload));
        }
    });
    transport_->start();
}

void SealedEndpoint::close()
{
    transport_->close();
}

void SealedEndpoint::send(SessionPayloadKind kind, Bytes payload, PayloadSent sent)
{
    {
        // The predicate runs under holdMutex_, so it must not call back into hold(), heldCount()
        // or send() on this endpoint. The lock is dropped before sealing because releaseHeld()
        // takes sendLock_ first and holdMutex_ second; nesting them the other way round could
        // deadlock.
        std::lock_guard lock(holdMutex_);
        if (hold_ && hold_(kind, payload)) {
            held_.push_back({kind, std::move(payload), std::move(sent)});
            return;
        }
    }
    sealAndSend(kind, payload, std::move(sent));
}

void SealedEndpoint::sealAndSend(SessionPayloadKind kind, ByteView payload, PayloadSent sent)
{
    std::lock_guard lock(sendLock_);
    sealAndSendLocked(kind, payload, std::move(sent));
}

void SealedEndpoint::sealAndSendLocked(SessionPayloadKind kind, ByteView payload, PayloadSent sent)
{
    Bytes packet;
    try {
        packet = cipher_->seal(kind, payload);
    } catch (const std::exception& error) {
        // A sealing failure reaches the caller through the completion, not as an exception. The
        // completion runs with sendLock_ held, so it must not send on this endpoint from the same
        // thread.
        if (sent) {
            sent(Error(std::runtime_error(error.what())));
        }
        return;
    }
    // An empty `sent` becomes an empty SendCompletion; wrapping it would give the transport a
    // callback that throws when called.
    transport_->send(WireFrameKind::encryptedPacket, std::move(packet),
        sent ? SendCompletion([sent = std::move(sent)](const std::optional<Error>& error) { sent(error); })
             : SendCompletion());
}

SessionPayloadSender SealedEndpoint::sender()
{
    // The sender may outlive the endpoint; from then on each call fails through its completion.
    return [weak = weak_from_this()](SessionPayloadKind kind, Bytes payload, PayloadSent sent) {
        if (auto self = weak.lock()) {
            self->send(kind, std::move(payload), std::move(sent));
        } else if (sent) {
            sent(Error(std::runtime_error("session ended")));
        }
    };
}

void SealedEndpoint::hold(HoldPredicate predicate)
{
    std::lock_guard lock(holdMutex_);
    hold_ = std::move(predicate);
}

std::size_t SealedEndpoint::heldCount() const
{
    std::lock_guard lock(holdMutex_);
    return held_.size();
}

void SealedEndpoint::releaseHeld()
{
    // Under the send lock throughout, so that nothing sent meanwhile overtakes what was held.
    std::lock_guard sendLock(sendLock_);
    std::deque<Held> held;
    {
        std::lock_guard lock(holdMutex_);
        // Clearing the predicate and taking the queue in one locked step means a later send() is
        // not held and waits at sendLock_ behind the queued payloads.
        hold_ = nullptr;
        held.swap(held_);
    }
    for (auto& item : held) {
        sealAndSendLocked(item.kind, item.payload, std::move(item.sent));
    }
}

std::size_t SealedEndpoint::openFailures() const
{
    std::lock_guard lock(failureMutex_);
    return openFailures_;
}

std::pair<std::shared_ptr<SealedEndpoint>, std::shared_ptr<SealedEndpoint>> sealedPair(
    boost::asio::ip::tcp::socket controllerSocket, boost::asio::ip::tcp::socket hostSocket, IoPool& pool)
{
    // Neither endpoint is started here, which leaves the caller room to set its handlers first.
    auto [controllerCipher, hostCipher] = sessionCipherPair();
    auto controller = SealedEndpoint::create(
        FrameTransport::create(std::move(controllerSocket), "com.aldermoor.zrremote.ctrl.direct", pool),
        std::move(controllerCipher));
    auto host = SealedEndpoint::create(
        FrameTransport::create(std::move(hostSocket), "com.aldermoor.zrremote.host.conn", pool), std::move(hostCipher));
    return {std::move(controller), std::move(host)};
}

} // namespace zr::test
