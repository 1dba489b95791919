#include "Security/CryptoError.h"

namespace zr {

const char* CryptoError::what() const noexcept
{
    switch (code_) {
    case Code::invalidPublicKey:
        return "Invalid peer cryptographic public key.";
    case Code::invalidSignature:
        return "Peer identity signature verification failed.";
    case Code::invalidPassphrase:
        return "Unattended access passphrase verification failed.";
    case Code::replayDetected:
        return "Replay attack or out-of-order sequence detected.";
    case Code::decryptionFailed:
        // The same text for both ciphers, the AES-GCM one included.
        return "Authenticated decryption (ChaCha20-Poly1305) failed.";
    case Code::keyDerivationFailed:
        return "Key derivation failed.";
    }
    return "Cryptographic failure.";
}

} // namespace zr
