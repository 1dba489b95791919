/*
 * Defines what two peers put on the wire, in three layers: the kind byte of a frame, the JSON
 * messages of the handshake, and the payloads that travel sealed once it is done. A sealed payload
 * begins with a kind byte from one shared list; its body is a JSON message, or for video a fixed
 * binary header followed by the encoded frame. The RawEnumTraits tables tie enumerators to their
 * raw bytes or names. The structs are plain values whose fromJson and toJson pairs convert them,
 * and whose defaults describe a message built in code before its fields are set.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Models/DeviceModels.h"
#include "Support/Bytes.h"
#include "Support/Json.h"
#include "Support/RawEnum.h"
#include "Support/Uuid.h"

namespace zr {

// The kind byte of every transport frame.
enum class WireFrameKind : std::uint8_t {
    // These numbers are the wire format, so changing or reusing one breaks peers that still use
    // the old value. A new kind also needs a pair in the RawEnumTraits table below, which is
    // written out by hand.
    handshakeHello = 0x01,
    handshakeChallenge = 0x02,
    handshakeAuth = 0x03,
    handshakeResult = 0x04,
    encryptedPacket = 0x10,
    relayControl = 0x20,
    ping = 0x30,
    pong = 0x31,
};

// Every kind of sealed payload, once: its name and the first plaintext byte of the payload.
// The enumeration, its byte table and its names for logs all come from this list, so a new
// kind is one line here (and a receiver in the session's table, which does not compile without it).
#define ZR_SESSION_PAYLOAD_KINDS(KIND)                                                                                 \
    KIND(videoFrame, 1)                                                                                                \
    KIND(inputEvent, 2)                                                                                                \
    KIND(clipboardText, 3)                                                                                             \
    KIND(fileOffer, 4)                                                                                                 \
    KIND(fileAccept, 5)                                                                                                \
    KIND(fileChunk, 6)                                                                                                 \
    KIND(fileComplete, 7)                                                                                              \
    KIND(fileCancel, 8)                                                                                                \
    KIND(qualityChange, 9)                                                                                             \
    KIND(sessionHeartbeat, 10)                                                                                         \
    KIND(sessionTerminate, 11)                                                                                         \
    KIND(keyframeRequest, 12)

// Each enumerator's value is its wire byte, so fileChunk is 6 both in memory and on the wire.
// Reordering the list changes nothing for peers, but renumbering it does.
enum class SessionPayloadKind : std::uint8_t {
// Each expansion of the list needs its own helper macro, which is undefined right after use so
// that it does not leak into files including this header.
#define ZR_PAYLOAD_KIND_ENUMERATOR(name, byte) name = (byte),
    ZR_SESSION_PAYLOAD_KINDS(ZR_PAYLOAD_KIND_ENUMERATOR)
#undef ZR_PAYLOAD_KIND_ENUMERATOR
};

// One row of the list in a form that code can loop over. The kind and the byte hold the same
// number, once as the enumeration and once raw.
struct SessionPayloadKindInfo {
    SessionPayloadKind kind;
    std::uint8_t byte;
    std::string_view name;
};

// The rows keep the order of the list, and the array's size follows from it. The braces around the
// byte reject a value above 255 at compile time instead of truncating it, and #name turns the
// enumerator into its text.
inline constexpr std::array sessionPayloadKinds{
#define ZR_PAYLOAD_KIND_INFO(name, byte) SessionPayloadKindInfo{SessionPayloadKind::name, std::uint8_t{byte}, #name},
    ZR_SESSION_PAYLOAD_KINDS(ZR_PAYLOAD_KIND_INFO)
#undef ZR_PAYLOAD_KIND_INFO
};

// The kind's name as written in the list above, for logs; "unknown" for a value outside it.
constexpr std::string_view payloadKindName(SessionPayloadKind kind)
{
    // A value cast from a raw byte may lie outside the list, so the search can run to the end: 6
    // stops at the sixth row with "fileChunk", while 13 matches no row.
    for (const auto& info : sessionPayloadKinds) {
        if (info.kind == kind) {
            // The view points into a string literal, so it stays valid for the life of the
            // program.
            return info.name;
        }
    }
    return "unknown";
}

// The numbers start at 1, so a zeroed codec byte matches neither codec.
enum class VideoCodecType : std::uint8_t { h264AnnexB = 1, jpeg = 2 };

// A specialization like this must be visible before the first use of the trait for its
// enumeration, which is why each one sits in this header next to the type it describes.
template <> struct RawEnumTraits<WireFrameKind> {
    // The array's type is deduced from its elements, so each raw value is spelled as std::uint8_t;
    // a bare 0x01 would make the pairs hold int.
    static constexpr std::array cases{
        std::pair{WireFrameKind::handshakeHello, std::uint8_t{0x01}},
        std::pair{WireFrameKind::handshakeChallenge, std::uint8_t{0x02}},
        std::pair{WireFrameKind::handshakeAuth, std::uint8_t{0x03}},
        std::pair{WireFrameKind::handshakeResult, std::uint8_t{0x04}},
        std::pair{WireFrameKind::encryptedPacket, std::uint8_t{0x10}},
        std::pair{WireFrameKind::relayControl, std::uint8_t{0x20}},
        std::pair{WireFrameKind::ping, std::uint8_t{0x30}},
        std::pair{WireFrameKind::pong, std::uint8_t{0x31}},
    };
};

// Built from sessionPayloadKinds rather than written by hand, so this table cannot drift from the
// enumeration.
template <> struct RawEnumTraits<SessionPayloadKind> {
    // The lambda is called on the spot and runs at compile time, because the member is constexpr.
    // It copies the kind and byte of each row and leaves out the name.
    static constexpr auto cases = [] {
        std::array<std::pair<SessionPayloadKind, std::uint8_t>, sessionPayloadKinds.size()> table{};
        for (std::size_t i = 0; i < table.size(); ++i) {
            table[i] = {sessionPayloadKinds[i].kind, sessionPayloadKinds[i].byte};
        }
        return table;
    }();
};

template <> struct RawEnumTraits<VideoCodecType> {
    static constexpr std::array cases{
        std::pair{VideoCodecType::h264AnnexB, std::uint8_t{1}},
        std::pair{VideoCodecType::jpeg, std::uint8_t{2}},
    };
};

// The 18-byte big-endian header in front of every encoded video frame.
struct VideoFrameHeader {
    // The sum of the field widths: 1 for the codec, 1 for the keyframe flag, 2 + 2 for the
    // dimensions, 8 for the timestamp and 4 for the sequence. Do not use sizeof instead: alignment
    // padding typically makes the struct 24 bytes.
    static constexpr std::size_t byteSize = 18;

    VideoCodecType codec = VideoCodecType::h264AnnexB;
    bool isKeyframe = false;
    // Sixteen bits limit each dimension to 65535, so a larger value has to be ruled out before it
    // is assigned here.
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint64_t timestampMs = 0;
    // Unsigned, so counting past 4294967295 wraps to 0; code that orders frames by this number has
    // to allow for that.
    std::uint32_t sequence = 0;

    bool operator==(const VideoFrameHeader&) const = default;

    Bytes encode() const;
    // Reads the first 18 bytes only; nothing for a shorter buffer or an unknown codec byte.
    static std::optional<VideoFrameHeader> decode(ByteView bytes);
};

// --- Handshake: four plain JSON messages, each the whole payload of its own frame kind.

// What a peer's names and free texts are cut to where they are read: a device name or an
// operating system's description (and an ID), and a reason. Names and reasons also lose their
// control and format characters there.
inline constexpr std::size_t maxPeerNameBytes = 256;
inline constexpr std::size_t maxPeerTextBytes = 512;

struct HandshakeHello {
    std::int64_t protocolVersion = 1;
    std::string deviceID;
    std::string deviceName;
    std::string osVersion;
    Bytes identityPublicKey;
    Bytes ephemeralPublicKey;
    Bytes clientNonce;
    // Optional, so that having no token stays distinct from having an empty one.
    std::optional<std::string> sessionToken;

    bool operator==(const HandshakeHello&) const = default;
    static HandshakeHello fromJson(const json::Json& value);
    json::Json toJson() const;
};

struct HandshakeChallenge {
    std::int64_t protocolVersion = 1;
    std::string hostDeviceID;
    std::string hostDeviceName;
    std::string hostOSVersion;
    Bytes hostIdentityPublicKey;
    Bytes hostEphemeralPublicKey;
    Bytes serverNonce;
    // The defaults take the cautious side: a challenge built without touching these two flags asks
    // for approval and offers no unattended access.
    bool requiresApproval = true;
    bool unattendedSupported = false;
    std::optional<Bytes> unattendedSalt;
    Bytes signature;

    bool operator==(const HandshakeChallenge&) const = default;
    static HandshakeChallenge fromJson(const json::Json& value);
    json::Json toJson() const;
};

struct HandshakeAuth {
    Bytes clientSignature;
    std::optional<Bytes> unattendedProof;
    bool requestTrust = false;

    bool operator==(const HandshakeAuth&) const = default;
    static HandshakeAuth fromJson(const json::Json& value);
    json::Json toJson() const;
};

struct HandshakeResult {
    // Starts as false, so a result that nobody filled in reads as a refusal.
    bool accepted = false;
    std::optional<std::string> reason;
    std::int64_t screenWidth = 0;
    std::int64_t screenHeight = 0;
    std::string sessionID;
    std::optional<double> tokenExpiresAt; // seconds since 1970, a plain number

    bool operator==(const HandshakeResult&) const = default;
    static HandshakeResult fromJson(const json::Json& value);
    json::Json toJson() const;
};

// --- Session payloads: JSON bodies of sealed payloads.

struct RemoteInputEvent {
    // The enumerators have no wire numbers. Their raw values are the texts in the table below,
    // paired by name and not by position, so reordering them leaves those texts unchanged.
    enum class Kind {
        mouseMove,
        leftMouseDown,
        leftMouseUp,
        rightMouseDown,
        rightMouseUp,
        leftMouseDragged,
        scroll,
        keyDown,
        keyUp,
        flagsChanged,
        textInput,
    };

    // Bits of modifierFlags.
    static constexpr std::uint64_t capsLockFlag = 0x10000;
    // The flags occupy bits 16 to 20 and can be combined: shift with command is 0x20000 | 0x100000
    // = 0x120000. Test one with &, since == fails as soon as a second modifier is held.
    static constexpr std::uint64_t shiftFlag = 0x20000;
    static constexpr std::uint64_t controlFlag = 0x40000;
    static constexpr std::uint64_t optionFlag = 0x80000;
    static constexpr std::uint64_t commandFlag = 0x100000;

    // One struct serves all kinds of event, so fields that a kind does not use simply keep their
    // defaults. Read the kind before giving meaning to the rest.
    Kind kind = Kind::mouseMove;
    double normalizedX = 0;
    double normalizedY = 0;
    std::int64_t clickCount = 0;
    double deltaX = 0;
    double deltaY = 0;
    std::uint16_t keyCode = 0;
    std::uint64_t modifierFlags = 0;
    std::optional<std::string> unicodeText;

    bool operator==(const RemoteInputEvent&) const = default;
    static RemoteInputEvent fromJson(const json::Json& value);
    json::Json toJson() const;
};

template <> struct RawEnumTraits<RemoteInputEvent::Kind> {
    using K = RemoteInputEvent::Kind;
    // The explicit string_view matters: a bare literal would be deduced as const char*, and == on
    // that compares addresses instead of text.
    static constexpr std::array cases{
        std::pair{K::mouseMove, std::string_view("mouseMove")},
        std::pair{K::leftMouseDown, std::string_view("leftMouseDown")},
        std::pair{K::leftMouseUp, std::string_view("leftMouseUp")},
        std::pair{K::rightMouseDown, std::string_view("rightMouseDown")},
        std::pair{K::rightMouseUp, std::string_view("rightMouseUp")},
        std::pair{K::leftMouseDragged, std::string_view("leftMouseDragged")},
        std::pair{K::scroll, std::string_view("scroll")},
        std::pair{K::keyDown, std::string_view("keyDown")},
        std::pair{K::keyUp, std::string_view("keyUp")},
        std::pair{K::flagsChanged, std::string_view("flagsChanged")},
        std::pair{K::textInput, std::string_view("textInput")},
    };
};

// Describes a file before its contents are sent. The other file messages carry a transferID too,
// which is what ties them to one offer.
struct FileOfferMessage {
    Uuid transferID;
    std::string fileName;
    std::uint64_t fileSize = 0;
    std::string sha256Hex;
    std::string mimeType;

    bool operator==(const FileOfferMessage&) const = default;
    static FileOfferMessage fromJson(const json::Json& value);
    json::Json toJson() const;
};

struct FileAcceptMessage {
    Uuid transferID;
    // Starts as false, so an answer counts as acceptance only when that is set explicitly.
    bool accepted = false;
    std::optional<std::string> reason;

    bool operator==(const FileAcceptMessage&) const = default;
    static FileAcceptMessage fromJson(const json::Json& value);
    json::Json toJson() const;
};

// One piece of a file. The bytes are held as Base64 text because JSON has no binary type, which
// costs a third more space: 3000 bytes become 4000 characters.
struct FileChunkMessage {
    Uuid transferID;
    std::uint32_t chunkIndex = 0;
    std::uint32_t totalChunks = 0;
    std::string dataBase64;

    // Declared explicitly because the constructor below would otherwise suppress it, and an empty
    // chunk could no longer be created and filled in.
    FileChunkMessage() = default;
    // Stores the chunk's bytes as Base64 text.
    FileChunkMessage(Uuid transfer, std::uint32_t index, std::uint32_t total, ByteView data);

    // The chunk's bytes, or nothing when dataBase64 is not strict Base64.
    std::optional<Bytes> decodedData() const;

    // Compares the Base64 text as it stands, without decoding it.
    bool operator==(const FileChunkMessage&) const = default;
    static FileChunkMessage fromJson(const json::Json& value);
    json::Json toJson() const;
};

// The two optional texts are independent of the flag: the type itself does not prevent both or
// neither from being set, so read verified for the outcome.
struct FileCompleteMessage {
    Uuid transferID;
    bool verified = false;
    std::optional<std::string> savedFileName;
    std::optional<std::string> error;

    bool operator==(const FileCompleteMessage&) const = default;
    static FileCompleteMessage fromJson(const json::Json& value);
    json::Json toJson() const;
};

struct FileCancelMessage {
    Uuid transferID;
    std::string reason;

    bool operator==(const FileCancelMessage&) const = default;
    static FileCancelMessage fromJson(const json::Json& value);
    json::Json toJson() const;
};

struct ClipboardMessage {
    std::string text;
    // The fallback to the current time applies only when reading JSON. A message built in code
    // keeps 0, which means 1970, until the sender sets it.
    double sentAt = 0; // seconds since 1970, a plain number

    bool operator==(const ClipboardMessage&) const = default;
    // A missing, null or non-numeric "sentAt" reads as `now` (seconds since 1970).
    static ClipboardMessage fromJson(const json::Json& value, double now);
    // Convenience form that supplies the system clock; pass `now` yourself when the result has to
    // be reproducible.
    static ClipboardMessage fromJson(const json::Json& value)
    {
        return fromJson(value, Date::now().secondsSince1970());
    }
    json::Json toJson() const;
};

struct QualityChangeMessage {
    // The trailing underscore is there because auto is a C++ keyword.
    QualityPreset preset = QualityPreset::auto_;

    bool operator==(const QualityChangeMessage&) const = default;
    static QualityChangeMessage fromJson(const json::Json& value);
    json::Json toJson() const;
};

struct SessionTerminateMessage {
    std::string reason;

    bool operator==(const SessionTerminateMessage&) const = default;
    static SessionTerminateMessage fromJson(const json::Json& value);
    json::Json toJson() const;
};

} // namespace zr
