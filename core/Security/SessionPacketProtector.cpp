#include "Security/SessionPacketProtector.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>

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
    secrets.controllerToHostKey =
        crypto::hkdfSha256(sharedSecret, secrets.transcriptHash, asBytes(labels.controllerToHost), 32);
    secrets.hostToControllerKey =
        crypto::hkdfSha256(sharedSecret, secrets.transcriptHash, asBytes(labels.hostToController), 32);
    const crypto::SecretBytes sas = crypto::hkdfSha256(sharedSecret, secrets.transcriptHash, asBytes(labels.sas), 4);
    secrets.sasCode = formatSasCode(readBigEndian<std::uint32_t>(sas.view()));
    return secrets;
}

PacketProtector::PacketProtector(crypto::AeadAlgorithm algorithm, ByteView sendKey, ByteView receiveKey)
    : sendKey_(algorithm, sendKey), receiveKey_(algorithm, receiveKey)
{
}

Bytes PacketProtector::seal(SessionPayloadKind kind, ByteView payload)
{
    std::uint64_t sequence = 0;
    {
        std::lock_guard lock(mutex_);
        sequence = sendSequence_;
        // A counter that went all the way round would repeat nonces under the same key.
        if (sequence == 0) {
            throw std::overflow_error("Session sequence numbers exhausted.");
        }
        ++sendSequence_;
    }

    // The kind byte and the payload are laid out contiguously and encrypted in place in
    // one pass: OpenSSL's Poly1305 drops to its slow path when a short update comes first.
    Bytes packet;
    packet.reserve(overhead + payload.size());
    packet.resize(headerSize + 1);
    for (std::size_t i = 0; i < sequenceSize; ++i) {
        const auto byte = static_cast<std::uint8_t>(sequence >> (8 * (sequenceSize - 1 - i)));
        packet[i] = byte;
        packet[headerSize - sequenceSize + i] = byte;  // the nonce: 4 zero bytes, then the sequence
    }
    packet[headerSize] = rawValue(kind);
    packet.insert(packet.end(), payload.begin(), payload.end());
    packet.resize(packet.size() + crypto::AeadKey::tagSize);
    const std::span<std::uint8_t> body(packet);
    const std::span<std::uint8_t> plaintext = body.subspan(headerSize, payload.size() + 1);
    sendKey_.sealInPlace(body.subspan(sequenceSize, crypto::AeadKey::nonceSize), body.first(sequenceSize), plaintext,
                         body.last<crypto::AeadKey::tagSize>());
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
        std::lock_guard lock(mutex_);
        if (sequence <= highestReceivedSequence_) {
            throw CryptoError::replayDetected();
        }
        highestReceivedSequence_ = sequence;
    }

    // The nonce is used as the packet carries it; the tag covers it through the key stream.
    const ByteView nonce = packet.subspan(sequenceSize, crypto::AeadKey::nonceSize);
    const ByteView ciphertext = packet.subspan(headerSize, packet.size() - headerSize - crypto::AeadKey::tagSize);
    // The payload is decrypted straight into its own buffer, and the head of the plaintext,
    // kind byte included, into a small buffer first. That first piece is long on purpose:
    // OpenSSL's Poly1305 leaves its fast path for the rest of a packet when a short update
    // comes first.
    constexpr std::size_t headLength = 1024;
    const std::size_t head = std::min(headLength, ciphertext.size());
    std::array<std::uint8_t, headLength> headBuffer;
    OpenedPayload opened{SessionPayloadKind::videoFrame, Bytes(ciphertext.size() - 1)};
    const std::array<std::span<std::uint8_t>, 2> plaintext{
        std::span<std::uint8_t>(headBuffer.data(), head), std::span<std::uint8_t>(opened.payload).subspan(head - 1)};
    if (!receiveKey_.open(nonce, packet.first(sequenceSize), ciphertext, packet.last<crypto::AeadKey::tagSize>(),
                          plaintext)) {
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

}  // namespace detail
}  // namespace zr
