#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Models/ProtocolMessages.h"
#include "Platform/OpenSslCrypto.h"
#include "Security/CryptoError.h"
#include "Security/SessionPacketProtector.h"
#include "Support/Bytes.h"

namespace zr {

// What the session engine holds of a session's cipher, whatever its protocol version.
// seal and open may be called from any thread; packets must reach the transport in the
// order of their sequence numbers, so callers that seal on several threads seal and send as
// one step under one shared lock.
class SessionCipherProtocol {
public:
    virtual ~SessionCipherProtocol() = default;

    // The six-digit short authentication string, "ddd ddd".
    virtual const std::string& sasCode() const = 0;
    // SHA-256 of the handshake transcript; both sides sign it and the passphrase proof
    // authenticates it.
    virtual const Bytes& transcriptHash() const = 0;

    // One sealed packet: sequence (8, big-endian) || nonce (4 zero bytes || sequence) ||
    // AEAD ciphertext of kind byte || payload || 16-byte tag. The sequence bytes are the
    // additional authenticated data. An OpenSSL failure is passed on unchanged.
    virtual Bytes seal(SessionPayloadKind kind, ByteView payload) = 0;
    // Throws CryptoError::replayDetected for a sequence number not above every one accepted
    // so far, and CryptoError::decryptionFailed for a short packet, a packet that does not
    // authenticate, or one that names no payload kind.
    virtual OpenedPayload open(ByteView packet) = 0;
};

// What both protocol versions share once the ephemeral keys are agreed: the transcript hash,
// the SAS and the sealed-packet format. Only the primitives differ between versions.
class AgreedSessionCipher : public SessionCipherProtocol {
public:
    ~AgreedSessionCipher() override;

    const std::string& sasCode() const override { return sasCode_; }
    const Bytes& transcriptHash() const override { return transcriptHash_; }
    Bytes seal(SessionPayloadKind kind, ByteView payload) override;
    OpenedPayload open(ByteView packet) override;

protected:
    struct Agreement {
        ByteView sharedSecret;
        ByteView localEphemeralPub;
        ByteView peerEphemeralPub;
        ByteView clientNonce;
        ByteView serverNonce;
        ByteView clientIdentityPub;
        ByteView hostIdentityPub;
        bool isInitiator;
    };

    AgreedSessionCipher(
        crypto::AeadAlgorithm algorithm, const detail::SessionLabels& labels, const Agreement& agreement);

private:
    std::string sasCode_;
    Bytes transcriptHash_;
    std::unique_ptr<detail::PacketProtector> packets_;
};

// Protocol version 1, between two installations of this system: X25519 on ephemeral keys,
// HKDF-SHA256 keys salted with the transcript hash, ChaCha20-Poly1305 packets.
//
// The transcript is: transcriptLabel || client identity key || host identity key || client
// nonce || server nonce || client ephemeral key || host ephemeral key. The two ephemeral keys
// are part of it so that the signatures and the passphrase proof over its hash also bind the
// key exchange: a party in the middle that swaps an ephemeral key makes every one of them
// fail.
class SessionCipher final : public AgreedSessionCipher {
public:
    static constexpr std::string_view transcriptLabel = "ZR-v1-trans";
    static constexpr std::string_view controllerToHostLabel = "ZR-v1-c2h-aead-k";
    static constexpr std::string_view hostToControllerLabel = "ZR-v1-h2c-aead-k";
    static constexpr std::string_view sasLabel = "ZR-v1-sas-digit";
    static_assert(transcriptLabel.size() == 11 && controllerToHostLabel.size() == 16
        && hostToControllerLabel.size() == 16 && sasLabel.size() == 15);

    // The controller is the initiator. Both sides pass the same nonces and identity keys in
    // the same parameters. Throws CryptoError::invalidPublicKey when the peer's ephemeral key
    // is not a 32-byte X25519 key; a failing agreement (a small-order point) is passed on as
    // crypto::OpenSslError.
    SessionCipher(const crypto::X25519PrivateKey& localEphemeral, ByteView peerEphemeralPublicKeyData,
        ByteView clientNonce, ByteView serverNonce, ByteView clientIdentityPub, ByteView hostIdentityPub,
        bool isInitiator);
};

} // namespace zr
