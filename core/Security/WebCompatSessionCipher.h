#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Platform/OpenSslCrypto.h"
#include "Security/SessionCipher.h"

namespace zr {

// Protocol version 2, for browser and Windows clients: P-256 ECDH on ephemeral keys,
// HKDF-SHA256 keys salted with the transcript hash, AES-256-GCM packets in the same format,
// with the same sequence numbers, replay rule and SAS as SessionCipher.
//
// Keys travel in the X9.63 uncompressed form (65 bytes). The transcript is built as in
// version 1, with this version's label: transcriptLabel || client identity key || host
// identity key || client nonce || server nonce || client ephemeral key || host ephemeral key.
// On the host, the "host identity key" is the public key of the P-256 signing key made for
// the connection, which signs the transcript hash.
class WebCompatSessionCipher final : public AgreedSessionCipher {
public:
    static constexpr std::string_view transcriptLabel = "ZR-v2-trans";
    static constexpr std::string_view controllerToHostLabel = "ZR-v2-c2h-gcm-k";
    static constexpr std::string_view hostToControllerLabel = "ZR-v2-h2c-gcm-k";
    static constexpr std::string_view sasLabel = "ZR-v2-sas-digit";
    static_assert(transcriptLabel.size() == 11 && controllerToHostLabel.size() == 15
        && hostToControllerLabel.size() == 15 && sasLabel.size() == 15);

    // Throws CryptoError::invalidPublicKey unless the peer's ephemeral key is an uncompressed
    // P-256 point on the curve; a failing agreement is passed on as crypto::OpenSslError.
    WebCompatSessionCipher(const crypto::P256PrivateKey& localEphemeral, ByteView peerEphemeralX963,
        ByteView clientNonce, ByteView serverNonce, ByteView clientIdentityPub, ByteView hostIdentityPub,
        bool isInitiator);

    // ECDSA P-256 with SHA-256 over data, the signature as raw r || s (64 bytes) and the key
    // uncompressed; a DER signature, a compressed key or anything unreadable answers false.
    static bool verifyP256Signature(ByteView rawSignature, ByteView data, ByteView publicKeyX963);
};

} // namespace zr
