/*
 * Translates the messages two peers exchange: the video frame header to and from packed bytes, the
 * rest to and from JSON. Each reader and its writer must agree, on field order for the header and
 * on key names for JSON. Descriptive text from the peer, such as names and reasons, is bounded
 * while it is read, so later code gets it already limited. The writers send their fields as they
 * are held.
 */
#include "Models/ProtocolMessages.h"

#include "Support/Base64.h"
#include "Support/Text.h"

namespace zr {

using json::Json;
using json::ObjectReader;
using json::ObjectWriter;

namespace {

// An absent text stays absent instead of becoming an empty one, so callers can still tell the two
// apart. It also serves the optional file name and error text of FileCompleteMessage.
std::optional<std::string> boundedReason(const std::optional<std::string>& reason)
{
    return reason ? std::optional(cleanPeerText(*reason, maxPeerTextBytes)) : std::nullopt;
}

} // namespace

// The buffer has its full size from the start and the writer fills it from the front.
Bytes VideoFrameHeader::encode() const
{
    Bytes out(byteSize);
    ByteWriter writer(out);
    // The chain of && fixes the order of the fields: codec, keyframe flag, width, height,
    // timestamp, sequence. decode() reads them in this same order, so a change here must be made
    // there too.
    [[maybe_unused]] const bool written = writer.put(rawValue(codec)) == ByteStatus::ok
        && writer.put(static_cast<std::uint8_t>(isKeyframe ? 1 : 0)) == ByteStatus::ok
        && writer.put(width) == ByteStatus::ok && writer.put(height) == ByteStatus::ok
        && writer.put(timestampMs) == ByteStatus::ok && writer.put(sequence) == ByteStatus::ok;
    return out;
}

// Gives nothing when the bytes run out before the last field or the codec is unknown. Bytes after
// the header are not looked at, so a view that goes on into further data still decodes.
std::optional<VideoFrameHeader> VideoFrameHeader::decode(ByteView bytes)
{
    ByteReader reader(bytes);
    std::uint8_t codecByte = 0;
    std::uint8_t keyframeByte = 0;
    VideoFrameHeader header;
    // The first failed read ends the chain, and the half-filled header is dropped.
    if (reader.get(codecByte) != ByteStatus::ok || reader.get(keyframeByte) != ByteStatus::ok
        || reader.get(header.width) != ByteStatus::ok || reader.get(header.height) != ByteStatus::ok
        || reader.get(header.timestampMs) != ByteStatus::ok || reader.get(header.sequence) != ByteStatus::ok) {
        return std::nullopt;
    }
    // The raw byte is checked against the known codecs before it becomes an enum value, so
    // header.codec never holds a value outside the enum's cases.
    const auto codec = fromRawValue<VideoCodecType>(codecByte);
    if (!codec) {
        return std::nullopt;
    }
    header.codec = *codec;
    // encode() writes 1 or 0, but any non-zero byte is read as a keyframe.
    header.isKeyframe = keyframeByte != 0;
    return header;
}

// The version is only read here, not compared, so a hello from a peer with another version decodes
// as long as it has the same required fields. Judging the version is left to the caller.
HandshakeHello HandshakeHello::fromJson(const Json& value)
{
    const ObjectReader in(value);
    // Texts meant for display go through cleanPeerText, while the device ID goes through
    // boundedText; both get the same byte limit. A name over the limit therefore need not survive
    // a round trip through toJson() unchanged.
    return HandshakeHello{
        .protocolVersion = in.required<std::int64_t>("protocolVersion"),
        .deviceID = boundedText(in.required<std::string>("deviceID"), maxPeerNameBytes),
        .deviceName = cleanPeerText(in.required<std::string>("deviceName"), maxPeerNameBytes),
        .osVersion = cleanPeerText(in.required<std::string>("osVersion"), maxPeerNameBytes),
        .identityPublicKey = in.required<Bytes>("identityPublicKey"),
        .ephemeralPublicKey = in.required<Bytes>("ephemeralPublicKey"),
        .clientNonce = in.required<Bytes>("clientNonce"),
        .sessionToken = in.optional<std::string>("sessionToken"),
    };
}

Json HandshakeHello::toJson() const
{
    return ObjectWriter()
        .field("protocolVersion", protocolVersion)
        .field("deviceID", deviceID)
        .field("deviceName", deviceName)
        .field("osVersion", osVersion)
        .field("identityPublicKey", identityPublicKey)
        .field("ephemeralPublicKey", ephemeralPublicKey)
        .field("clientNonce", clientNonce)
        .field("sessionToken", sessionToken)
        .take();
}

// The host's answer to a hello, with its texts treated as in HandshakeHello. unattendedSupported
// and unattendedSalt are read independently: a message that says true but brings no salt still
// decodes, so code that needs the salt must test for it.
HandshakeChallenge HandshakeChallenge::fromJson(const Json& value)
{
    const ObjectReader in(value);
    return HandshakeChallenge{
        .protocolVersion = in.required<std::int64_t>("protocolVersion"),
        .hostDeviceID = boundedText(in.required<std::string>("hostDeviceID"), maxPeerNameBytes),
        .hostDeviceName = cleanPeerText(in.required<std::string>("hostDeviceName"), maxPeerNameBytes),
        .hostOSVersion = cleanPeerText(in.required<std::string>("hostOSVersion"), maxPeerNameBytes),
        .hostIdentityPublicKey = in.required<Bytes>("hostIdentityPublicKey"),
        .hostEphemeralPublicKey = in.required<Bytes>("hostEphemeralPublicKey"),
        .serverNonce = in.required<Bytes>("serverNonce"),
        .requiresApproval = in.required<bool>("requiresApproval"),
        .unattendedSupported = in.required<bool>("unattendedSupported"),
        .unattendedSalt = in.optional<Bytes>("unattendedSalt"),
        .signature = in.required<Bytes>("signature"),
    };
}

Json HandshakeChallenge::toJson() const
{
    return ObjectWriter()
        .field("protocolVersion", protocolVersion)
        .field("hostDeviceID", hostDeviceID)
        .field("hostDeviceName", hostDeviceName)
        .field("hostOSVersion", hostOSVersion)
        .field("hostIdentityPublicKey", hostIdentityPublicKey)
        .field("hostEphemeralPublicKey", hostEphemeralPublicKey)
        .field("serverNonce", serverNonce)
        .field("requiresApproval", requiresApproval)
        .field("unattendedSupported", unattendedSupported)
        .field("unattendedSalt", unattendedSalt)
        .field("signature", signature)
        .take();
}

// Only the proof may be missing. requestTrust has to be sent even when it is false, since an
// absent key is not taken as "no".
HandshakeAuth HandshakeAuth::fromJson(const Json& value)
{
    const ObjectReader in(value);
    return HandshakeAuth{
        .clientSignature = in.required<Bytes>("clientSignature"),
        .unattendedProof = in.optional<Bytes>("unattendedProof"),
        .requestTrust = in.required<bool>("requestTrust"),
    };
}

Json HandshakeAuth::toJson() const
{
    return ObjectWriter()
        .field("clientSignature", clientSignature)
        .field("unattendedProof", unattendedProof)
        .field("requestTrust", requestTrust)
        .take();
}

// A refusal has the same shape as an acceptance: the screen size and session ID are required even
// when accepted is false, so the sender must fill them with something, for example 0 for the
// sizes. Only the reason and the expiry may be left out.
HandshakeResult HandshakeResult::fromJson(const Json& value)
{
    const ObjectReader in(value);
    return HandshakeResult{
        .accepted = in.required<bool>("accepted"),
        .reason = boundedReason(in.optional<std::string>("reason")),
        .screenWidth = in.required<std::int64_t>("screenWidth"),
        .screenHeight = in.required<std::int64_t>("screenHeight"),
        .sessionID = boundedText(in.required<std::string>("sessionID"), maxPeerNameBytes),
        .tokenExpiresAt = in.optional<double>("tokenExpiresAt"),
    };
}

Json HandshakeResult::toJson() const
{
    return ObjectWriter()
        .field("accepted", accepted)
        .field("reason", reason)
        .field("screenWidth", screenWidth)
        .field("screenHeight", screenHeight)
        .field("sessionID", sessionID)
        .field("tokenExpiresAt", tokenExpiresAt)
        .take();
}

// One flat shape serves each kind of event, so a key press must also carry the pointer and scroll
// numbers, and a mouse move the key code. Only unicodeText may be absent; which fields mean
// something depends on kind.
RemoteInputEvent RemoteInputEvent::fromJson(const Json& value)
{
    const ObjectReader in(value);
    return RemoteInputEvent{
        .kind = in.required<Kind>("kind"),
        .normalizedX = in.required<double>("normalizedX"),
        .normalizedY = in.required<double>("normalizedY"),
        .clickCount = in.required<std::int64_t>("clickCount"),
        .deltaX = in.required<double>("deltaX"),
        .deltaY = in.required<double>("deltaY"),
        .keyCode = in.required<std::uint16_t>("keyCode"),
        .modifierFlags = in.required<std::uint64_t>("modifierFlags"),
        .unicodeText = in.optional<std::string>("unicodeText"),
    };
}

Json RemoteInputEvent::toJson() const
{
    return ObjectWriter()
        .field("kind", kind)
        .field("normalizedX", normalizedX)
        .field("normalizedY", normalizedY)
        .field("clickCount", clickCount)
        .field("deltaX", deltaX)
        .field("deltaY", deltaY)
        .field("keyCode", keyCode)
        .field("modifierFlags", modifierFlags)
        .field("unicodeText", unicodeText)
        .take();
}

// The transferID read here comes back in the accept, chunk, complete and cancel messages, and is
// what ties them to one file.
FileOfferMessage FileOfferMessage::fromJson(const Json& value)
{
    const ObjectReader in(value);
    return FileOfferMessage{
        .transferID = in.required<Uuid>("transferID"),
        .fileName = in.required<std::string>("fileName"),
        .fileSize = in.required<std::uint64_t>("fileSize"),
        .sha256Hex = in.required<std::string>("sha256Hex"),
        .mimeType = in.required<std::string>("mimeType"),
    };
}

Json FileOfferMessage::toJson() const
{
    return ObjectWriter()
        .field("transferID", transferID)
        .field("fileName", fileName)
        .field("fileSize", fileSize)
        .field("sha256Hex", sha256Hex)
        .field("mimeType", mimeType)
        .take();
}

// The reason is optional whichever way accepted goes, so a refusal without a reason still decodes.
FileAcceptMessage FileAcceptMessage::fromJson(const Json& value)
{
    const ObjectReader in(value);
    return FileAcceptMessage{
        .transferID = in.required<Uuid>("transferID"),
        .accepted = in.required<bool>("accepted"),
        .reason = boundedReason(in.optional<std::string>("reason")),
    };
}

Json FileAcceptMessage::toJson() const
{
    return ObjectWriter().field("transferID", transferID).field("accepted", accepted).field("reason", reason).take();
}

// The bytes are encoded at once and only the text is kept. Base64 turns every 3 bytes into 4
// characters, so a chunk of 3000 bytes takes 4000 characters in the message; limits on message
// size have to allow for that.
FileChunkMessage::FileChunkMessage(Uuid transfer, std::uint32_t index, std::uint32_t total, ByteView data)
    : transferID(transfer)
    , chunkIndex(index)
    , totalChunks(total)
    , dataBase64(base64::encode(data))
{
}

// Decodes afresh on each call, so a caller that needs the bytes twice should keep the result. No
// value means the text was not valid Base64, which the caller must handle.
std::optional<Bytes> FileChunkMessage::decodedData() const
{
    return base64::decode(dataBase64);
}

FileChunkMessage FileChunkMessage::fromJson(const Json& value)
{
    const ObjectReader in(value);
    // The type has a constructor of its own and so is no aggregate: the fields are assigned one by
    // one instead of with designated initialisers as in the other messages.
    FileChunkMessage message;
    message.transferID = in.required<Uuid>("transferID");
    message.chunkIndex = in.required<std::uint32_t>("chunkIndex");
    message.totalChunks = in.required<std::uint32_t>("totalChunks");
    // Kept as text: a chunk with bad Base64 still decodes; decodedData() reports it.
    message.dataBase64 = in.required<std::string>("dataBase64");
    return message;
}

Json FileChunkMessage::toJson() const
{
    return ObjectWriter()
        .field("transferID", transferID)
        .field("chunkIndex", chunkIndex)
        .field("totalChunks", totalChunks)
        .field("dataBase64", dataBase64)
        .take();
}

// verified, savedFileName and error are read without being checked against each other, so verified
// is the field to decide on; the two texts may be missing in either case.
FileCompleteMessage FileCompleteMessage::fromJson(const Json& value)
{
    const ObjectReader in(value);
    return FileCompleteMessage{
        .transferID = in.required<Uuid>("transferID"),
        .verified = in.required<bool>("verified"),
        .savedFileName = boundedReason(in.optional<std::string>("savedFileName")),
        .error = boundedReason(in.optional<std::string>("error")),
    };
}

Json FileCompleteMessage::toJson() const
{
    return ObjectWriter()
        .field("transferID", transferID)
        .field("verified", verified)
        .field("savedFileName", savedFileName)
        .field("error", error)
        .take();
}

// Unlike the reason of a FileAcceptMessage, this one is required, so it is cleaned directly
// instead of through boundedReason().
FileCancelMessage FileCancelMessage::fromJson(const Json& value)
{
    const ObjectReader in(value);
    return FileCancelMessage{.transferID = in.required<Uuid>("transferID"),
        .reason = cleanPeerText(in.required<std::string>("reason"), maxPeerTextBytes)};
}

Json FileCancelMessage::toJson() const
{
    return ObjectWriter().field("transferID", transferID).field("reason", reason).take();
}

// `now` is passed in by the caller and stands as the time unless the message brings a usable one.
// A missing sentAt, a text or a null all leave it in place.
ClipboardMessage ClipboardMessage::fromJson(const Json& value, double now)
{
    const ObjectReader in(value);
    ClipboardMessage message{.text = in.required<std::string>("text"), .sentAt = now};
    // A sender's clock value is informative only; a bad one is replaced, not fatal.
    if (const Json* sentAt = in.find("sentAt"); sentAt != nullptr && sentAt->is_number()) {
        // The is_number() test comes first because asking a text or null for a double would throw
        // and lose the whole message.
        const auto number = sentAt->get<double>();
        if (std::isfinite(number)) {
            message.sentAt = number;
        }
    }
    return message;
}

Json ClipboardMessage::toJson() const
{
    return ObjectWriter().field("text", text).field("sentAt", sentAt).take();
}

// The preset travels by its raw name, so the automatic one is "auto" on the wire and not the C++
// name auto_.
QualityChangeMessage QualityChangeMessage::fromJson(const Json& value)
{
    const ObjectReader in(value);
    return QualityChangeMessage{.preset = in.required<QualityPreset>("preset")};
}

Json QualityChangeMessage::toJson() const
{
    return ObjectWriter().field("preset", preset).take();
}

// The reason must be present, and it is held to maxPeerTextBytes, the longer-text limit used for
// reasons, not the one for names.
SessionTerminateMessage SessionTerminateMessage::fromJson(const Json& value)
{
    const ObjectReader in(value);
    return SessionTerminateMessage{.reason = cleanPeerText(in.required<std::string>("reason"), maxPeerTextBytes)};
}

Json SessionTerminateMessage::toJson() const
{
    return ObjectWriter().field("reason", reason).take();
}

} // namespace zr
