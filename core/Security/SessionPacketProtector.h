#pragma once

// The key schedule and the sealed-packet format both session ciphers share; only the
// primitives differ between protocol versions. The cipher classes build on this file.

#include <cstdint>
#include <string>
#include <string_view>

#include "Models/ProtocolMessages.h"
#include "Platform/OpenSslCrypto.h"
#include "Support/Bytes.h"
#include "Support/ThreadSafety.h"

namespace zr {

struct OpenedPayload {
    SessionPayloadKind kind;
    Bytes payload;
};

// The SAS text of the four derived bytes read big-endian: the number modulo 1,000,000, six
// digits with leading zeros, a blank after the third.
std::string formatSasCode(std::uint32_t sasNumber);

namespace detail {

struct SessionLabels {
    std::string_view transcript;
    std::string_view controllerToHost;
    std::string_view hostToController;
    std::string_view sas;
};

// What a handshake yields once the shared secret is known.
struct SessionSecrets {
    Bytes transcriptHash;
    crypto::SecretBytes controllerToHostKey;
    crypto::SecretBytes hostToControllerKey;
    std::string sasCode;
};

struct TranscriptParts {
    ByteView clientIdentityPub;
    ByteView hostIdentityPub;
    ByteView clientNonce;
    ByteView serverNonce;
    ByteView clientEphemeralPub;
    ByteView hostEphemeralPub;
};

// The transcript, in this order without lengths or separators: label, client identity, host
// identity, client nonce, server nonce, client ephemeral key, host ephemeral key.
Bytes buildTranscript(std::string_view label, const TranscriptParts& parts);

// HKDF-SHA256 over the shared secret, salted with the transcript hash: 32 bytes per
// direction and 4 bytes for the SAS.
SessionSecrets deriveSessionSecrets(const SessionLabels& labels, ByteView sharedSecret, const TranscriptParts& parts);

// Sequence numbers, nonces and the packet layout, over one AEAD key per direction.
class PacketProtector {
public:
    static constexpr std::size_t sequenceSize = 8;
    static constexpr std::size_t headerSize = sequenceSize + crypto::AeadKey::nonceSize;
    // Header, kind byte and tag: the shortest packet, for an empty payload.
    static constexpr std::size_t overhead = headerSize + 1 + crypto::AeadKey::tagSize;

    PacketProtector(crypto::AeadAlgorithm algorithm, ByteView sendKey, ByteView receiveKey);

    Bytes seal(SessionPayloadKind kind, ByteView payload);
    OpenedPayload open(ByteView packet);

private:
    crypto::AeadKey sendKey_;
    crypto::AeadKey receiveKey_;
    Mutex mutex_; // held for one read-and-update of a counter
    std::uint64_t sendSequence_ GUARDED_BY(mutex_) = 1;
    std::uint64_t highestReceivedSequence_ GUARDED_BY(mutex_) = 0;
};

} // namespace detail
} // namespace zr
