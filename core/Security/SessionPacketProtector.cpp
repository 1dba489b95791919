#include "Security/SessionPacketProtector.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>

#include "Security/CryptoError.h"

namespace zr {

std::string formatSasCode(std::uint32_t sasNumber)
{
    const unsigned digits = sasNumber % 1'000'000U;
    char text[8];
    std::snprintf(text, sizeof text, "%03u %03u", digits / 1'000U, digits % 1'000U);
    return text;
}

namespace detail {

Bytes buildTranscript(std::string_view label, const TranscriptParts& parts)
{
    Bytes transcript;
    transcript.reserve(label.size() + parts.clientIdentityPub.size() + parts.hostIdentityPub.size()
        + parts.clientNonce.size() + parts.serverNonce.size() + parts.clientEphemeralPub.size()
        + parts.hostEphemeralPub.size());
    const auto append = [&](ByteView bytes) { transcript.insert(transcript.end(), bytes.begin(), bytes.end()); };
    append(asBytes(label));
    append(parts.clientIdentityPub);
    append(parts.hostIdentityPub);
    append(parts.clientNonce);
    append(parts.serverNonce);
    append(parts.clientEphemeralPub);
    append(parts.hostEphemeralPub);
    return transcript;
}

SessionSecrets deriveSessionSecrets(const SessionLabels& labels, ByteView sharedSecret, const TranscriptParts& parts)
{
    SessionSecrets secrets;
    secrets.transcriptHash = crypto::sha256(buildTranscript(labels.transcript, parts));
    secrets.controllerToHostKey
        = crypto::hkdfSha256(sharedSecret, secrets.transcriptHash, asBytes(labels.controllerToHost), 32);
    secrets.hostToControllerKey
        = crypto::hkdfSha256(sharedSecret, secrets.transcriptHash, asBytes(labels.hostToController), 32);
    const crypto::SecretBytes sas = crypto::hkdfSha256(sharedSecret, secrets.transcriptHash, asBytes(labels.sas), 4);
    secrets.sasCode = formatSasCode(readBigEndian<std::uint32_t>(sas.view()));
    return secrets;
}

namespace {

// OpenSSL's Poly1305 leaves its fast path for the rest of a message when a short update
// comes first; a first piece of this length keeps it there.
constexpr std::size_t headLength = 1024;

} // namespace

PacketProtector::PacketProtector(crypto::AeadAlgorithm algorithm, ByteView sendKey, ByteView receiveKey)
    : sendKey_(algorithm, sendKey)
    , receiveKey_(algorithm, receiveKey)
{
}

Bytes PacketProtector::seal(SessionPayloadKind kind, ByteView payload)
{
    std::uint64_t sequence = 0;
    {
        MutexLock lock(mutex_);
        sequence = sendSequence_;
        // A counter that went all the way round would repeat nonces under the same key.
        if (sequence == 0) {
            throw std::overflow_error("Session sequence numbers exhausted.");
        }
        ++sendSequence_;
    }

    Bytes packet(overhead + payload.size());
    for (std::size_t i = 0; i < sequenceSize; ++i) {
        const auto byte = static_cast<std::uint8_t>(sequence >> (8 * (sequenceSize - 1 - i)));
        packet[i] = byte;
        packet[headerSize - sequenceSize + i] = byte; // the nonce: 4 zero bytes, then the sequence
    }
    // The kind byte and the start of the payload go through the cipher as one piece, and
    // the rest of the payload straight from where it lies into the packet.
    const std::size_t head = std::min(headLength, payload.size() + 1);
    std::array<std::uint8_t, headLength> headBuffer{};
    headBuffer[0] = rawValue(kind);
    std::copy_n(payload.begin(), head - 1, headBuffer.begin() + 1);
    const std::array<ByteView, 2> plaintext{ByteView(headBuffer.data(), head), payload.subspan(head - 1)};
    const std::span<std::uint8_t> body(packet);
    sendKey_.seal(body.subspan(sequenceSize, crypto::AeadKey::nonceSize), body.first(sequenceSize), plaintext,
        body.subspan(headerSize, payload.size() + 1), body.last<crypto::AeadKey::tagSize>());
    return packet;
}

OpenedPayload PacketProtector::open(ByteView packet)
{
    if (packet.size() < overhead) {
        throw CryptoError::decryptionFailed();
    }
    const auto sequence = readBigEndian<std::uint64_t>(packet);
    {
        // The number counts as seen before the packet is authenticated: the session ends on
        // any failure, so a cipher never opens another packet after one that failed.
        MutexLock lock(mutex_);
        if (sequence <= highestReceivedSequence_) {
            throw CryptoError::replayDetected();
        }
        highestReceivedSequence_ = sequence;
    }

    // The nonce is used as the packet carries it, not compared with the sequence number.
    const ByteView nonce = packet.subspan(sequenceSize, crypto::AeadKey::nonceSize);
    const ByteView ciphertext = packet.subspan(headerSize, packet.size() - headerSize - crypto::AeadKey::tagSize);
    // The payload is decrypted straight into its own buffer, after the head of the
    // plaintext, kind byte included, into a small one: one pass, and a long first piece.
    const std::size_t head = std::min(headLength, ciphertext.size());
    std::array<std::uint8_t, headLength> headBuffer{};
    OpenedPayload opened{SessionPayloadKind::videoFrame, Bytes(ciphertext.size() - 1)};
    const std::array<std::span<std::uint8_t>, 2> plaintext{
        std::span<std::uint8_t>(headBuffer.data(), head), std::span<std::uint8_t>(opened.payload).subspan(head - 1)};
    if (!receiveKey_.open(
            nonce, packet.first(sequenceSize), ciphertext, packet.last<crypto::AeadKey::tagSize>(), plaintext)) {
        throw CryptoError::decryptionFailed();
    }
    const auto kind = fromRawValue<SessionPayloadKind>(headBuffer[0]);
    if (!kind) {
        throw CryptoError::decryptionFailed();
    }
    opened.kind = *kind;
    std::copy_n(headBuffer.begin() + 1, head - 1, opened.payload.begin());
    return opened;
}

} // namespace detail
} // namespace zr
