#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "Models/ProtocolMessages.h"
#include "Platform/OpenSslCrypto.h"
#include "Security/SessionCipher.h"
#include "Support/Bytes.h"
#include "Support/SerialQueue.h"

namespace zr::test {

struct ScriptedHelloOptions {
    std::int64_t protocolVersion = 1;
    std::string deviceName = "Scripted Controller";
    std::string osVersion = "Scripted OS"; // empty: a peer that does not say
    // A device ID other than the one of the identity key.
    std::optional<std::string> forgedDeviceID;
    // An ephemeral key other than the real one (one the host cannot agree with).
    std::optional<Bytes> ephemeralPublicKey;
};

struct ScriptedAuthOptions {
    bool corruptSignature = false;
    // The passphrase the proof is made with; no proof when absent.
    std::optional<std::string> passphrase;
    bool requestTrust = false;
};

// A controller driven step by step by a test, written from the wire format: it frames
// messages itself (kind byte, 32-bit big-endian length, payload) over a plain blocking
// socket and uses the project's ciphers for the key agreement and the sealed packets. It
// can misbehave at every step (forged IDs, bad signatures, wrong proofs, raw bytes).
class ScriptedController {
public:
    struct Frame {
        WireFrameKind kind{};
        Bytes payload;
    };

    using Options = ScriptedHelloOptions;
    using AuthOptions = ScriptedAuthOptions;

    // Connects to 127.0.0.1:port. The identity is kept across connections unless replaced.
    ScriptedController(IoPool& pool, std::uint16_t port);
    // Connects from a chosen loopback address (127.0.0.2, say), as another machine would; from
    // an IPv6 address it connects to ::1.
    ScriptedController(IoPool& pool, std::uint16_t port, std::string sourceAddress);
    // Another connection speaking for the same identity as `other`.
    ScriptedController(IoPool& pool, std::uint16_t port, const ScriptedController& other);
    ~ScriptedController();

    // A fresh connection for the same identity.
    void reconnect(std::uint16_t port);
    // Connects from `sourceAddress` again and again until the host answers its hello (a place
    // for a handshake is free); nothing if none came within the tests' event time-out.
    static std::unique_ptr<ScriptedController> onceAPlaceIsFree(
        IoPool& pool, std::uint16_t port, const std::string& sourceAddress);

    const std::string& deviceID() const { return deviceID_; }
    const Bytes& identityPublicKey() const { return identityPublic_; }
    std::string identityPublicKeyBase64() const;

    void sendFrame(WireFrameKind kind, ByteView payload);
    // A frame's bytes on the wire, for tests that send several in one write.
    static Bytes encodeFrame(WireFrameKind kind, ByteView payload);
    // The hello and auth messages the next sendHello/sendAuth would send.
    Bytes helloMessage(const Options& options = {});
    Bytes authMessage(const AuthOptions& options = {});
    void sendRaw(ByteView bytes);
    // The next frame, or nothing when none arrives in time or the host closed.
    std::optional<Frame> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The next frame of this kind, skipping others (pongs, video); nothing on close or time-out.
    std::optional<Frame> readFrameOfKind(
        WireFrameKind kind, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True once the host has closed the connection (reads until end of stream).
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Whether the connection is still open after the host had `timeout` to close it.
    bool stillOpen(std::chrono::milliseconds timeout);

    // The hello step: sends a hello, and reads and checks the challenge (its signature over
    // the transcript under the host's announced key). Nothing when the host answered with a
    // result or closed instead.
    void sendHello(const Options& options = {});
    std::optional<HandshakeChallenge> readChallenge();
    // The auth step for the last challenge.
    void sendAuth(const AuthOptions& options = {});
    std::optional<HandshakeResult> readResult(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // hello, challenge, auth, result in one go.
    std::optional<HandshakeResult> handshake(const Options& options = {}, const AuthOptions& auth = {});

    bool challengeSignatureValid() const { return challengeSignatureValid_; }
    const std::optional<HandshakeChallenge>& challenge() const { return challenge_; }
    SessionCipherProtocol* cipher() const { return cipher_.get(); }

    // Sealed payloads once the session runs.
    void sendSealed(SessionPayloadKind kind, ByteView payload);
    Bytes seal(SessionPayloadKind kind, ByteView payload);
    // The next sealed payload, opened; other frames are skipped. Throws what opening throws.
    std::optional<OpenedPayload> readSealed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    void close();

private:
    void connect(std::uint16_t port);
    bool fill(std::chrono::milliseconds timeout);

    IoPool& pool_;
    std::string sourceAddress_;
    std::unique_ptr<boost::asio::ip::tcp::socket> socket_;
    Bytes buffer_;
    bool closed_ = false;

    Options options_;
    std::int64_t version_ = 1;
    std::shared_ptr<const crypto::Ed25519PrivateKey> identity_;
    std::shared_ptr<const crypto::P256PrivateKey> p256Identity_;
    Bytes identityPublic_;
    std::string deviceID_;
    std::optional<crypto::X25519PrivateKey> x25519Ephemeral_;
    std::optional<crypto::P256PrivateKey> p256Ephemeral_;
    Bytes clientNonce_;
    std::optional<HandshakeChallenge> challenge_;
    bool challengeSignatureValid_ = false;
    std::unique_ptr<SessionCipherProtocol> cipher_;
};

} // namespace zr::test
