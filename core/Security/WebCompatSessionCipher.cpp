/*
 * Builds the version 2 cipher: it agrees on a P-256 secret with the peer's ephemeral key and hands
 * that secret, this version's labels and the handshake's public values to AgreedSessionCipher,
 * with AES-256-GCM as the packet algorithm. Checking a signature is a static call that needs no
 * cipher object.
 */
#include "Security/WebCompatSessionCipher.h"

#include "Security/SessionPacketProtector.h"

namespace zr {

namespace {

// Runs before the base is built: the peer's key is checked first, then agreed on.
crypto::SecretBytes agreeP256(const crypto::P256PrivateKey& local, ByteView peerX963)
{
    if (!crypto::P256PrivateKey::isValidPublicKey(peerX963)) {
        throw CryptoError::invalidPublicKey();
    }
    return local.sharedSecret(peerX963);
}

} // namespace

// The agreed secret is a temporary that lives until the base constructor returns, so its view is
// valid during that call and no longer.
WebCompatSessionCipher::WebCompatSessionCipher(const crypto::P256PrivateKey& localEphemeral, ByteView peerEphemeralX963,
    ByteView clientNonce, ByteView serverNonce, ByteView clientIdentityPub, ByteView hostIdentityPub, bool isInitiator)
    : AgreedSessionCipher(crypto::AeadAlgorithm::aes256Gcm,
        {transcriptLabel, controllerToHostLabel, hostToControllerLabel, sasLabel},
        {.sharedSecret = agreeP256(localEphemeral, peerEphemeralX963).view(),
            .localEphemeralPub = localEphemeral.publicKeyX963(),
            .peerEphemeralPub = peerEphemeralX963,
            .clientNonce = clientNonce,
            .serverNonce = serverNonce,
            .clientIdentityPub = clientIdentityPub,
            .hostIdentityPub = hostIdentityPub,
            .isInitiator = isInitiator})
{
}

bool WebCompatSessionCipher::verifyP256Signature(ByteView rawSignature, ByteView data, ByteView publicKeyX963)
{
    return crypto::P256PrivateKey::verifyRaw(publicKeyX963, rawSignature, data);
}

} // namespace zr
