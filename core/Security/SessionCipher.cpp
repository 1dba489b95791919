/*
 * Turns an X25519 exchange and the handshake values into a session's transcript hash, short
 * authentication string and two packet keys, one for each direction. SessionCipher checks the
 * peer's key and computes the shared secret while the base's arguments are built. The base
 * constructor then arranges the values by role, derives the secrets and sets up the
 * PacketProtector that seal and open pass through.
 */
#include "Security/SessionCipher.h"

#include "Security/SessionPacketProtector.h"

namespace zr {

AgreedSessionCipher::AgreedSessionCipher(
    crypto::AeadAlgorithm algorithm, const detail::SessionLabels& labels, const Agreement& agreement)
{
    // Local and peer are swapped between the two ends, but the transcript needs the same bytes on
    // both. The controller puts its local key in the client slot and the host puts its peer's key
    // there, so both hash the same order.
    const ByteView clientEphemeral = agreement.isInitiator ? agreement.localEphemeralPub : agreement.peerEphemeralPub;
    const ByteView hostEphemeral = agreement.isInitiator ? agreement.peerEphemeralPub : agreement.localEphemeralPub;
    const detail::TranscriptParts parts{
        .clientIdentityPub = agreement.clientIdentityPub,
        .hostIdentityPub = agreement.hostIdentityPub,
        .clientNonce = agreement.clientNonce,
        .serverNonce = agreement.serverNonce,
        .clientEphemeralPub = clientEphemeral,
        .hostEphemeralPub = hostEphemeral,
    };
    detail::SessionSecrets secrets = detail::deriveSessionSecrets(labels, agreement.sharedSecret, parts);
    transcriptHash_ = std::move(secrets.transcriptHash);
    sasCode_ = std::move(secrets.sasCode);
    const ByteView controllerToHost = secrets.controllerToHostKey.view();
    const ByteView hostToController = secrets.hostToControllerKey.view();
    // The two ends pass the keys in opposite order, so the key one end seals with is the key the
    // other opens with.
    packets_ = std::make_unique<detail::PacketProtector>(algorithm,
        agreement.isInitiator ? controllerToHost : hostToController,
        agreement.isInitiator ? hostToController : controllerToHost);
}

AgreedSessionCipher::~AgreedSessionCipher() = default;

Bytes AgreedSessionCipher::seal(SessionPayloadKind kind, ByteView payload)
{
    return packets_->seal(kind, payload);
}

OpenedPayload AgreedSessionCipher::open(ByteView packet)
{
    return packets_->open(packet);
}

namespace {

// Runs before the base is built: the peer's key is checked first, then agreed on.
crypto::SecretBytes agreeX25519(const crypto::X25519PrivateKey& local, ByteView peer)
{
    if (!crypto::X25519PrivateKey::isValidPublicKey(peer)) {
        throw CryptoError::invalidPublicKey();
    }
    return local.sharedSecret(peer);
}

} // namespace

// The shared secret is a temporary that lives until the base constructor returns, so the base may
// read its view but must not keep it.
SessionCipher::SessionCipher(const crypto::X25519PrivateKey& localEphemeral, ByteView peerEphemeralPublicKeyData,
    ByteView clientNonce, ByteView serverNonce, ByteView clientIdentityPub, ByteView hostIdentityPub, bool isInitiator)
    : AgreedSessionCipher(crypto::AeadAlgorithm::chaCha20Poly1305,
        {transcriptLabel, controllerToHostLabel, hostToControllerLabel, sasLabel},
        {.sharedSecret = agreeX25519(localEphemeral, peerEphemeralPublicKeyData).view(),
            .localEphemeralPub = localEphemeral.publicKeyRaw(),
            .peerEphemeralPub = peerEphemeralPublicKeyData,
            .clientNonce = clientNonce,
            .serverNonce = serverNonce,
            .clientIdentityPub = clientIdentityPub,
            .hostIdentityPub = hostIdentityPub,
            .isInitiator = isInitiator})
{
}

} // namespace zr
