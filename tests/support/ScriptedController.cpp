/*
 * Plays the controller's side of the session protocol over a blocking socket, one step per call,
 * so a test chooses what is sent and when. The order is hello, challenge, auth, result: the hello
 * creates a nonce and an ephemeral key, the challenge combines them with the host's into a cipher,
 * and the auth signs that cipher's transcript hash. Sealed packets use the same cipher and so also
 * need a challenge first. Incoming bytes gather in one buffer, from which whole frames are cut.
 */
#include "support/ScriptedController.h"

#include <poll.h>

#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "Network/FrameReader.h"
#include "Security/DeviceIdentityManager.h"
#include "Security/WebCompatSessionCipher.h"
#include "Support/Base64.h"
#include "Support/Json.h"
#include "support/Sync.h"

namespace zr::test {

// Both kinds of identity key are made up front, because the protocol version that picks one is
// known only when a hello is built.
ScriptedController::ScriptedController(IoPool& pool, std::uint16_t port)
    : pool_(pool)
    , identity_(std::make_shared<const crypto::Ed25519PrivateKey>(crypto::Ed25519PrivateKey::generate()))
    , p256Identity_(std::make_shared<const crypto::P256PrivateKey>(crypto::P256PrivateKey::generate()))
    , identityPublic_(identity_->publicKeyRaw())
    , deviceID_(DeviceIdentityManager::deriveDeviceID(identityPublic_))
{
    connect(port);
}

ScriptedController::ScriptedController(IoPool& pool, std::uint16_t port, std::string sourceAddress)
    : pool_(pool)
    , sourceAddress_(std::move(sourceAddress))
    , identity_(std::make_shared<const crypto::Ed25519PrivateKey>(crypto::Ed25519PrivateKey::generate()))
    , p256Identity_(std::make_shared<const crypto::P256PrivateKey>(crypto::P256PrivateKey::generate()))
    , identityPublic_(identity_->publicKeyRaw())
    , deviceID_(DeviceIdentityManager::deriveDeviceID(identityPublic_))
{
    connect(port);
}

// Shares the other controller's private keys, so the same protocol version gives the same device
// ID on a separate connection.
ScriptedController::ScriptedController(IoPool& pool, std::uint16_t port, const ScriptedController& other)
    : pool_(pool)
    , identity_(other.identity_)
    , p256Identity_(other.p256Identity_)
    , identityPublic_(identity_->publicKeyRaw())
    , deviceID_(DeviceIdentityManager::deriveDeviceID(identityPublic_))
{
    connect(port);
}

ScriptedController::~ScriptedController()
{
    close();
}

// Follows the last hello: the Ed25519 key at first, the P-256 key after a version 2 hello.
std::string ScriptedController::identityPublicKeyBase64() const
{
    return base64::encode(identityPublic_);
}

void ScriptedController::connect(std::uint16_t port)
{
    socket_ = std::make_unique<boost::asio::ip::tcp::socket>(pool_.context());
    bool overIPv6 = false;
    // Binding to port 0 fixes the source address and leaves the port to the system. The source's
    // family also picks the loopback address to dial, as both ends of a connection must share it.
    if (!sourceAddress_.empty()) {
        const auto source = boost::asio::ip::make_address(sourceAddress_);
        overIPv6 = source.is_v6();
        socket_->open(overIPv6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4());
        socket_->bind({source, 0});
    }
    socket_->connect({boost::asio::ip::make_address(overIPv6 ? "::1" : "127.0.0.1"), port});
    // Leftover bytes and the cipher belong to the previous connection. The identity keys are kept,
    // so a reconnect comes back as the same device.
    buffer_.clear();
    closed_ = false;
    challenge_.reset();
    cipher_.reset();
}

void ScriptedController::reconnect(std::uint16_t port)
{
    close();
    connect(port);
}

std::unique_ptr<ScriptedController> ScriptedController::onceAPlaceIsFree(
    IoPool& pool, std::uint16_t port, const std::string& sourceAddress)
{
    std::unique_ptr<ScriptedController> controller;
    // Each try is a new connection with a new identity. The one returned has already read its
    // challenge, so the caller continues with sendAuth.
    const bool answered = eventually([&] {
        controller = std::make_unique<ScriptedController>(pool, port, sourceAddress);
        controller->sendHello();
        return controller->readChallenge().has_value();
    });
    return answered ? std::move(controller) : nullptr;
}

void ScriptedController::close()
{
    if (socket_ && socket_->is_open()) {
        // Errors are dropped because the peer may have closed first, and the destructor, which
        // must not throw, also comes through here.
        boost::system::error_code ignored;
        socket_->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        socket_->close(ignored);
    }
}

void ScriptedController::sendRaw(ByteView bytes)
{
    // A failed write is not reported; a lost connection shows up in later reads or in waitClosed.
    boost::system::error_code error;
    boost::asio::write(*socket_, boost::asio::buffer(bytes.data(), bytes.size()), error);
}

// One byte of kind, four of big-endian payload length, then the payload: 3 payload bytes give the
// length 0 0 0 3 and a frame of 8 bytes.
Bytes ScriptedController::encodeFrame(WireFrameKind kind, ByteView payload)
{
    Bytes bytes;
    bytes.reserve(FrameHeader::byteSize + payload.size());
    bytes.push_back(static_cast<std::uint8_t>(kind));
    appendBigEndian(bytes, static_cast<std::uint32_t>(payload.size()));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

void ScriptedController::sendFrame(WireFrameKind kind, ByteView payload)
{
    sendRaw(encodeFrame(kind, payload));
}

// Appends whatever one read yields, which may be part of a frame or several. False means either
// that nothing came in time or that the connection ended; closed_ is set only for the latter.
bool ScriptedController::fill(std::chrono::milliseconds timeout)
{
    if (closed_) {
        return false;
    }
    pollfd descriptor{socket_->native_handle(), POLLIN, 0};
    const int ready = ::poll(&descriptor, 1, static_cast<int>(timeout.count()));
    if (ready <= 0) {
        return false;
    }
    std::uint8_t chunk[65536];
    boost::system::error_code error;
    const auto count = socket_->read_some(boost::asio::buffer(chunk), error);
    if (error || count == 0) {
        closed_ = true;
        return false;
    }
    buffer_.insert(buffer_.end(), chunk, chunk + count);
    return true;
}

// Looks in the buffer before the socket, so a complete frame already received is returned even
// with no time left or after the peer has closed. If the header announces 10 bytes and 4 are
// there, it waits for the other 6; on a timeout the partial frame stays for the next call.
std::optional<ScriptedController::Frame> ScriptedController::readFrame(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (auto header = FrameHeader::decode(buffer_);
            header && buffer_.size() >= FrameHeader::byteSize + header->length) {
            Frame frame;
            frame.kind = static_cast<WireFrameKind>(header->kind);
            frame.payload.assign(buffer_.begin() + FrameHeader::byteSize,
                buffer_.begin() + static_cast<std::ptrdiff_t>(FrameHeader::byteSize + header->length));
            buffer_.erase(
                buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(FrameHeader::byteSize + header->length));
            return frame;
        }
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !fill(left)) {
            return std::nullopt;
        }
    }
}

// Frames of other kinds are discarded on the way, and all reads share one deadline.
std::optional<ScriptedController::Frame> ScriptedController::readFrameOfKind(
    WireFrameKind kind, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Clamped to zero, so frames already buffered are still searched once the deadline has
        // passed.
        auto frame = readFrame(std::max(left, std::chrono::milliseconds(0)));
        if (!frame || frame->kind == kind) {
            return frame;
        }
    }
}

bool ScriptedController::waitClosed(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        // Unread frames are thrown away here, so read the ones a test needs before waiting for the
        // close.
        buffer_.clear();
        fill(left);
    }
    return true;
}

// A true result takes the whole timeout, and frames that arrive meanwhile are lost.
bool ScriptedController::stillOpen(std::chrono::milliseconds timeout)
{
    return !waitClosed(timeout);
}

void ScriptedController::sendHello(const Options& options)
{
    sendFrame(WireFrameKind::handshakeHello, helloMessage(options));
}

// Stores the version, nonce and ephemeral key that readChallenge and authMessage use later, so
// each call replaces the handshake state of the one before, even if its message is never sent.
Bytes ScriptedController::helloMessage(const Options& options)
{
    options_ = options;
    version_ = options.protocolVersion;
    clientNonce_ = crypto::randomBytes(32);
    HandshakeHello hello;
    hello.protocolVersion = options.protocolVersion;
    hello.deviceName = options.deviceName;
    hello.osVersion = options.osVersion;
    hello.clientNonce = clientNonce_;
    if (version_ == 2) {
        p256Ephemeral_ = crypto::P256PrivateKey::generate();
        identityPublic_ = p256Identity_->publicKeyX963();
        hello.ephemeralPublicKey = p256Ephemeral_->publicKeyX963();
    } else {
        x25519Ephemeral_ = crypto::X25519PrivateKey::generate();
        identityPublic_ = identity_->publicKeyRaw();
        hello.ephemeralPublicKey = x25519Ephemeral_->publicKeyRaw();
    }
    deviceID_ = DeviceIdentityManager::deriveDeviceID(identityPublic_);
    hello.identityPublicKey = identityPublic_;
    // The forged ID and the replacement ephemeral key change only what is sent; deviceID_ and the
    // private keys used for the cipher stay the real ones.
    hello.deviceID = options.forgedDeviceID.value_or(deviceID_);
    if (options.ephemeralPublicKey) {
        hello.ephemeralPublicKey = *options.ephemeralPublicKey;
    }
    return json::encode(hello);
}

std::optional<HandshakeChallenge> ScriptedController::readChallenge()
{
    auto frame = readFrame();
    if (!frame || frame->kind != WireFrameKind::handshakeChallenge) {
        if (frame) {
            // Puts a frame that is no challenge back for the next read. The payload goes in first
            // and the header then in front of it, which restores header, payload and any later
            // bytes in their order.
            buffer_.insert(buffer_.begin(), frame->payload.begin(), frame->payload.end());
            FrameHeader header;
            header.kind = static_cast<std::uint8_t>(frame->kind);
            header.length = static_cast<std::uint32_t>(frame->payload.size());
            const auto head = header.encode();
            buffer_.insert(buffer_.begin(), head.begin(), head.end());
        }
        return std::nullopt;
    }
    auto challenge = json::decode<HandshakeChallenge>(frame->payload);
    if (version_ == 2) {
        cipher_ = std::make_unique<WebCompatSessionCipher>(*p256Ephemeral_, challenge.hostEphemeralPublicKey,
            clientNonce_, challenge.serverNonce, identityPublic_, challenge.hostIdentityPublicKey, true);
        // The check needs the transcript hash and so follows the cipher's construction. Its
        // outcome is only recorded: a bad signature does not stop the handshake, and the test
        // decides what it means.
        challengeSignatureValid_ = WebCompatSessionCipher::verifyP256Signature(
            challenge.signature, cipher_->transcriptHash(), challenge.hostIdentityPublicKey);
    } else {
        cipher_ = std::make_unique<SessionCipher>(*x25519Ephemeral_, challenge.hostEphemeralPublicKey, clientNonce_,
            challenge.serverNonce, identityPublic_, challenge.hostIdentityPublicKey, true);
        challengeSignatureValid_ = DeviceIdentityManager::verify(
            challenge.signature, cipher_->transcriptHash(), challenge.hostIdentityPublicKey);
    }
    challenge_ = challenge;
    return challenge;
}

void ScriptedController::sendAuth(const AuthOptions& options)
{
    sendFrame(WireFrameKind::handshakeAuth, authMessage(options));
}

Bytes ScriptedController::authMessage(const AuthOptions& options)
{
    if (!cipher_ || !challenge_) {
        throw std::logic_error("auth before a challenge");
    }
    HandshakeAuth auth;
    auth.clientSignature = version_ == 2 ? p256Identity_->signRaw(cipher_->transcriptHash())
                                         : identity_->sign(cipher_->transcriptHash());
    if (options.corruptSignature) {
        // Flips the lowest bit of the first byte, for example 0x40 to 0x41, so the signature keeps
        // its length but no longer matches.
        auth.clientSignature[0] ^= 0x01;
    }
    if (options.passphrase) {
        // The proof is tied to this handshake by the transcript hash. A challenge without a salt
        // gets 32 zero bytes in its place, so a proof is still sent.
        auth.unattendedProof = DeviceIdentityManager::computeUnattendedProof(
            *options.passphrase, challenge_->unattendedSalt.value_or(Bytes(32, 0)), cipher_->transcriptHash());
    }
    auth.requestTrust = options.requestTrust;
    return json::encode(auth);
}

std::optional<HandshakeResult> ScriptedController::readResult(std::chrono::milliseconds timeout)
{
    auto frame = readFrameOfKind(WireFrameKind::handshakeResult, timeout);
    if (!frame) {
        return std::nullopt;
    }
    return json::decode<HandshakeResult>(frame->payload);
}

std::optional<HandshakeResult> ScriptedController::handshake(const Options& options, const AuthOptions& auth)
{
    sendHello(options);
    if (!readChallenge()) {
        // The host may have answered the hello with a result straight away; readChallenge put that
        // frame back, so it is found here.
        return readResult();
    }
    sendAuth(auth);
    return readResult();
}

// Needs a challenge read on the current connection, since connect() drops the cipher.
Bytes ScriptedController::seal(SessionPayloadKind kind, ByteView payload)
{
    return cipher_->seal(kind, payload);
}

void ScriptedController::sendSealed(SessionPayloadKind kind, ByteView payload)
{
    sendFrame(WireFrameKind::encryptedPacket, seal(kind, payload));
}

// Skips and loses frames that are not encrypted packets while it waits.
std::optional<OpenedPayload> ScriptedController::readSealed(std::chrono::milliseconds timeout)
{
    auto frame = readFrameOfKind(WireFrameKind::encryptedPacket, timeout);
    if (!frame) {
        return std::nullopt;
    }
    return cipher_->open(frame->payload);
}

} // namespace zr::test
