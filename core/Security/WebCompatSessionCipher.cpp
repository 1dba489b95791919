#include "Security/WebCompatSessionCipher.h"

#include "Security/SessionPacketProtector.h"

namespace zr {

WebCompatSessionCipher::WebCompatSessionCipher(const crypto::P256PrivateKey& localEphemeral,
                                               ByteView peerEphemeralX963, ByteView clientNonce, ByteView serverNonce,
                                               ByteView clientIdentityPub, ByteView hostIdentityPub, bool isInitiator)
{
    if (!crypto::P256PrivateKey::isValidPublicKey(peerEphemeralX963)) {
        throw CryptoError::invalidPublicKey();
    }
    const crypto::SecretBytes shared = localEphemeral.sharedSecret(peerEphemeralX963);
    const Bytes localEphemeralPub = localEphemeral.publicKeyX963();
    const detail::TranscriptParts parts{
        .clientIdentityPub = clientIdentityPub,
        .hostIdentityPub = hostIdentityPub,
        .clientNonce = clientNonce,
        .serverNonce = serverNonce,
        .clientEphemeralPub = isInitiator ? ByteView(localEphemeralPub) : peerEphemeralX963,
        .hostEphemeralPub = isInitiator ? peerEphemeralX963 : ByteView(localEphemeralPub),
    };
    detail::SessionSecrets secrets = detail::deriveSessionSecrets(
        {transcriptLabel, controllerToHostLabel, hostToControllerLabel, sasLabel}, shared.view(), parts);
    transcriptHash_ = std::move(secrets.transcriptHash);
    sasCode_ = std::move(secrets.sasCode);
    const ByteView controllerToHost = secrets.controllerToHostKey.view();
    const ByteView hostToController = secrets.hostToControllerKey.view();
    packets_ = std::make_unique<detail::PacketProtector>(crypto::AeadAlgorithm::aes256Gcm,
                                                         isInitiator ? controllerToHost : hostToController,
                                                         isInitiator ? hostToController : controllerToHost);
}

WebCompatSessionCipher::~WebCompatSessionCipher() = default;

Bytes WebCompatSessionCipher::seal(SessionPayloadKind kind, ByteView payload)
{
    return packets_->seal(kind, payload);
}

OpenedPayload WebCompatSessionCipher::open(ByteView packet)
{
    return packets_->open(packet);
}

bool WebCompatSessionCipher::verifyP256Signature(ByteView rawSignature, ByteView data, ByteView publicKeyX963)
{
    return crypto::P256PrivateKey::verifyRaw(publicKeyX963, rawSignature, data);
}

}  // namespace zr
