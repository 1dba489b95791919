#include "Security/SessionCipher.h"

#include "Security/SessionPacketProtector.h"

namespace zr {

SessionCipher::SessionCipher(const crypto::X25519PrivateKey& localEphemeral, ByteView peerEphemeralPublicKeyData,
                             ByteView clientNonce, ByteView serverNonce, ByteView clientIdentityPub,
                             ByteView hostIdentityPub, bool isInitiator)
{
    if (!crypto::X25519PrivateKey::isValidPublicKey(peerEphemeralPublicKeyData)) {
        throw CryptoError::invalidPublicKey();
    }
    const crypto::SecretBytes shared = localEphemeral.sharedSecret(peerEphemeralPublicKeyData);
    const Bytes localEphemeralPub = localEphemeral.publicKeyRaw();
    const detail::TranscriptParts parts{
        .clientIdentityPub = clientIdentityPub,
        .hostIdentityPub = hostIdentityPub,
        .clientNonce = clientNonce,
        .serverNonce = serverNonce,
        .clientEphemeralPub = isInitiator ? ByteView(localEphemeralPub) : peerEphemeralPublicKeyData,
        .hostEphemeralPub = isInitiator ? peerEphemeralPublicKeyData : ByteView(localEphemeralPub),
    };
    detail::SessionSecrets secrets = detail::deriveSessionSecrets(
        {transcriptLabel, controllerToHostLabel, hostToControllerLabel, sasLabel}, shared.view(), parts);
    transcriptHash_ = std::move(secrets.transcriptHash);
    sasCode_ = std::move(secrets.sasCode);
    const ByteView controllerToHost = secrets.controllerToHostKey.view();
    const ByteView hostToController = secrets.hostToControllerKey.view();
    packets_ = std::make_unique<detail::PacketProtector>(crypto::AeadAlgorithm::chaCha20Poly1305,
                                                         isInitiator ? controllerToHost : hostToController,
                                                         isInitiator ? hostToController : controllerToHost);
}

SessionCipher::~SessionCipher() = default;

Bytes SessionCipher::seal(SessionPayloadKind kind, ByteView payload)
{
    return packets_->seal(kind, payload);
}

OpenedPayload SessionCipher::open(ByteView packet)
{
    return packets_->open(packet);
}

}  // namespace zr
