/*
 * Checks the protocol's byte values, the fixed binary header of a video frame and the JSON
 * messages exchanged by peers. Binary forms are compared with bytes written out by hand, so an
 * encoder and a decoder that share a mistake cannot agree their way past the test. The JSON
 * messages are encoded, have their exact key set checked and are decoded again; text from a peer
 * is expected to come out cleaned and shortened. The last part edits a table of hand-written valid
 * documents one value at a time and expects the whole document to fail. Optional fields may be
 * missing or null, but a wrong type in one is still an error, with the clipboard's time as the
 * exception.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Models/ProtocolMessages.h"
#include "Platform/UnicodeText.h"
#include "Support/Base64.h"
#include "Support/Json.h"
#include "Support/Text.h"

namespace zr {
namespace {

using json::Json;

// --- One-byte vocabularies and the video frame header

TEST(WireVocabulary, EveryByteMapsToItsKindOrToNothing)
{
    // The frame kinds leave gaps, such as 0x05 to 0x0F, so the expected pairs are listed and a
    // byte missing from the map must give no kind.
    const std::map<int, WireFrameKind> frameKinds{
        {0x01, WireFrameKind::handshakeHello},
        {0x02, WireFrameKind::handshakeChallenge},
        {0x03, WireFrameKind::handshakeAuth},
        {0x04, WireFrameKind::handshakeResult},
        {0x10, WireFrameKind::encryptedPacket},
        {0x20, WireFrameKind::relayControl},
        {0x30, WireFrameKind::ping},
        {0x31, WireFrameKind::pong},
    };
    const std::map<int, VideoCodecType> codecs{{1, VideoCodecType::h264AnnexB}, {2, VideoCodecType::jpeg}};
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would
    // never end.
    for (int byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        const auto raw = static_cast<std::uint8_t>(byte);

        const auto frameKind = fromRawValue<WireFrameKind>(raw);
        const auto expectedFrameKind = frameKinds.find(byte);
        EXPECT_EQ(frameKind.has_value(), expectedFrameKind != frameKinds.end());
        // A failed EXPECT does not stop the test, so both sides are checked again before they are
        // dereferenced.
        if (frameKind && expectedFrameKind != frameKinds.end()) {
            EXPECT_EQ(*frameKind, expectedFrameKind->second);
            EXPECT_EQ(rawValue(*frameKind), raw);
        }

        const auto payloadKind = fromRawValue<SessionPayloadKind>(raw);
        // Payload kinds fill 1 to 12 without a gap, so a range test is enough here; which kind
        // owns which byte is left to the next test.
        EXPECT_EQ(payloadKind.has_value(), byte >= 1 && byte <= 12);
        if (payloadKind) {
            EXPECT_EQ(rawValue(*payloadKind), raw);
        }

        const auto codec = fromRawValue<VideoCodecType>(raw);
        const auto expectedCodec = codecs.find(byte);
        EXPECT_EQ(codec.has_value(), expectedCodec != codecs.end());
        if (codec && expectedCodec != codecs.end()) {
            EXPECT_EQ(*codec, expectedCodec->second);
        }
    }
}

TEST(WireVocabulary, EachPayloadKindKeepsItsByteAndName)
{
    // The bytes on the wire, written here independently of the kinds' list.
    struct Case {
        SessionPayloadKind kind;
        std::uint8_t byte;
        std::string_view name;
    };
    using K = SessionPayloadKind;
    const std::vector<Case> cases = {
        {K::videoFrame, 1, "videoFrame"},
        {K::inputEvent, 2, "inputEvent"},
        {K::clipboardText, 3, "clipboardText"},
        {K::fileOffer, 4, "fileOffer"},
        {K::fileAccept, 5, "fileAccept"},
        {K::fileChunk, 6, "fileChunk"},
        {K::fileComplete, 7, "fileComplete"},
        {K::fileCancel, 8, "fileCancel"},
        {K::qualityChange, 9, "qualityChange"},
        {K::sessionHeartbeat, 10, "sessionHeartbeat"},
        {K::sessionTerminate, 11, "sessionTerminate"},
        {K::keyframeRequest, 12, "keyframeRequest"},
    };
    // A kind added to the enumeration without a row here fails at this line instead of going
    // untested.
    ASSERT_EQ(allCases<SessionPayloadKind>().size(), cases.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<std::uint8_t>(c.kind), c.byte);
        EXPECT_EQ(rawValue(c.kind), c.byte);
        EXPECT_EQ(fromRawValue<SessionPayloadKind>(c.byte), c.kind);
        EXPECT_EQ(payloadKindName(c.kind), c.name);
    }
    // 0 and 13 are the neighbours of the valid range 1 to 12, and 255 is the largest byte.
    for (const std::uint8_t unknown : {0, 13, 255}) {
        EXPECT_EQ(fromRawValue<SessionPayloadKind>(unknown), std::nullopt) << int{unknown};
    }
    // The cast makes a value that fromRawValue would refuse. The name function must still answer,
    // so it can be used in messages about unexpected kinds.
    EXPECT_EQ(payloadKindName(static_cast<SessionPayloadKind>(13)), "unknown");
}

// Codec at byte 0, keyframe flag at 1, width at 2 to 3, height at 4 to 5, timestamp at 6 to 13 and
// sequence at 14 to 17, high byte first. Width 0x0780 is 7 × 256 + 128 = 1920, and height 0x0438
// is 4 × 256 + 56 = 1080.
const Bytes knownHeaderBytes{
    0x02, 0x01, 0x07, 0x80, 0x04, 0x38, 0x00, 0x00, 0x01, 0x8C, 0x0A, 0x1B, 0x2C, 0x3D, 0x00, 0x00, 0x00, 0x07};
const VideoFrameHeader knownHeader{
    .codec = VideoCodecType::jpeg,
    .isKeyframe = true,
    .width = 1920,
    .height = 1080,
    .timestampMs = 0x0000018C0A1B2C3DULL,
    .sequence = 7,
};

TEST(VideoFrameHeader, EncodesTheKnownBytes)
{
    // Each direction is held against the fixed bytes separately; a round trip would not notice
    // both using the same wrong byte order.
    EXPECT_EQ(knownHeader.encode(), knownHeaderBytes);
    EXPECT_EQ(VideoFrameHeader::decode(knownHeaderBytes), knownHeader);
}

TEST(VideoFrameHeader, RoundTripsEveryFieldInEighteenBigEndianBytes)
{
    // The rows cover the smallest values, the largest value of each numeric field, and one header
    // whose numeric bytes all differ.
    const VideoFrameHeader cases[] = {
        {VideoCodecType::h264AnnexB, false, 0, 0, 0, 0},
        {VideoCodecType::jpeg, true, 65535, 65535, std::numeric_limits<std::uint64_t>::max(),
            std::numeric_limits<std::uint32_t>::max()},
        {VideoCodecType::h264AnnexB, true, 0x0102, 0x0304, 0x05060708090A0B0CULL, 0x0D0E0F10},
    };
    for (const auto& header : cases) {
        SCOPED_TRACE(header.sequence);
        const Bytes bytes = header.encode();
        ASSERT_EQ(bytes.size(), VideoFrameHeader::byteSize);
        EXPECT_EQ(VideoFrameHeader::decode(bytes), header);
    }
    // After the codec and the flag the bytes simply count from 0x01 to 0x10, so a swapped field or
    // a reversed byte order is visible at the very place it happens.
    EXPECT_EQ(cases[2].encode(),
        (Bytes{0x01, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
            0x10}));
}

TEST(VideoFrameHeader, NeedsEighteenBytesAndAKnownCodec)
{
    // Sizes 0 to 17: a header cut anywhere must give nothing, not a partly filled result.
    for (std::size_t size = 0; size < VideoFrameHeader::byteSize; ++size) {
        SCOPED_TRACE(size);
        EXPECT_EQ(VideoFrameHeader::decode(ByteView(knownHeaderBytes).first(size)), std::nullopt);
    }
    EXPECT_EQ(VideoFrameHeader::decode(knownHeaderBytes), knownHeader); // exactly 18: an empty frame follows

    for (const std::uint8_t codec : {0, 3, 255}) {
        SCOPED_TRACE(static_cast<int>(codec));
        Bytes bytes = knownHeaderBytes;
        // Only the codec byte changes, and 0 and 3 lie directly beside the known codecs 1 and 2,
        // so the refusal can have no other cause.
        bytes[0] = codec;
        EXPECT_EQ(VideoFrameHeader::decode(bytes), std::nullopt);
    }
}

TEST(VideoFrameHeader, AnyNonZeroKeyframeByteMeansKeyframe)
{
    const struct {
        std::uint8_t byte;
        bool keyframe;
    } cases[] = {{0x00, false}, {0x01, true}, {0x02, true}, {0x80, true}, {0xFF, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        Bytes bytes = knownHeaderBytes;
        bytes[1] = c.byte;
        const auto header = VideoFrameHeader::decode(bytes);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->isKeyframe, c.keyframe);
        // Reading is tolerant but writing is uniform: 0x80 is read as a keyframe and written back
        // as 1, so re-encoding a decoded header need not reproduce the bytes received.
        EXPECT_EQ(header->encode()[1], c.keyframe ? 1 : 0);
    }
}

TEST(VideoFrameHeader, ReadsAViewFromItsOwnFirstByte)
{
    // Header bytes in the middle of a larger buffer, with frame bytes after them.
    Bytes buffer{0x01, 0xAA, 0x02};
    // The buffer starts with 0x01, a valid codec. A decoder that read from the start of the buffer
    // instead of the view would therefore return a wrong header, not a refusal, and the comparison
    // below would catch it.
    buffer.insert(buffer.end(), knownHeaderBytes.begin(), knownHeaderBytes.end());
    buffer.insert(buffer.end(), {0x00, 0x00, 0x00, 0x01, 0x67});
    const ByteView view = ByteView(buffer).subspan(3);
    // The view also holds the five frame bytes after the header; decode takes the first eighteen
    // and leaves the rest alone.
    EXPECT_EQ(VideoFrameHeader::decode(view), knownHeader);
    EXPECT_EQ(VideoFrameHeader::decode(view), VideoFrameHeader::decode(Bytes(view.begin(), view.end())));
    // The eighteenth byte exists in the buffer behind this view, but the view's own length must
    // decide.
    EXPECT_EQ(VideoFrameHeader::decode(view.first(17)), std::nullopt);
    // Starting one byte early puts 0x02 where the codec goes and shifts everything else.
    EXPECT_NE(VideoFrameHeader::decode(ByteView(buffer).subspan(2)), knownHeader);
}

// --- JSON messages

std::set<std::string> keysOf(const std::string& text)
{
    // items() refers back to the document, so the parsed value is kept in a named variable for as
    // long as the loop runs.
    const Json document = json::parse(text);
    std::set<std::string> keys;
    for (const auto& item : document.items()) {
        keys.insert(item.key());
    }
    return keys;
}

// The key set must match exactly, so a missing key and an unexpected one both fail. For a message
// with an empty optional the caller leaves that key out of the set. The text is printed on failure
// to show what was really written.
template <class T> void expectRoundTrip(const T& message, const std::set<std::string>& keys)
{
    const std::string text = json::encodeText(message);
    EXPECT_EQ(keysOf(text), keys) << text;
    EXPECT_EQ(json::decode<T>(text), message) << text;
}

// Gives bytes that count up from first and wrap after 255, so filled(300, 0) runs from 0 to 255
// and then from 0 to 43. Different starting values make fields of equal length distinguishable,
// which exposes two fields swapped in a message.
Bytes filled(std::size_t size, std::uint8_t first)
{
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<std::uint8_t>(first + i);
    }
    return out;
}

// Dereferenced unchecked while the program starts, so the literal has to stay a valid UUID.
const Uuid transferID = *Uuid::parse("C56A4180-65AA-42EC-A945-5FD21DEC0538");

TEST(HandshakeMessages, RoundTripUnderTheirFieldNames)
{
    expectRoundTrip(
        HandshakeHello{1, "123-456-789", "Ana's Mac", "macOS", filled(32, 0), filled(32, 32), filled(32, 64), "token"},
        {"protocolVersion", "deviceID", "deviceName", "osVersion", "identityPublicKey", "ephemeralPublicKey",
            "clientNonce", "sessionToken"});
    // The key fields hold 65 bytes here and 32 in the hello above, and both decode; reading a
    // message therefore does not settle a key's length, and code that uses the key has to look at
    // it.
    expectRoundTrip(HandshakeChallenge{2, "987-654-321", "Host", "macOS", filled(65, 1), filled(65, 2), filled(32, 3),
                        false, true, filled(32, 4), filled(64, 5)},
        {"protocolVersion", "hostDeviceID", "hostDeviceName", "hostOSVersion", "hostIdentityPublicKey",
            "hostEphemeralPublicKey", "serverNonce", "requiresApproval", "unattendedSupported", "unattendedSalt",
            "signature"});
    expectRoundTrip(
        HandshakeAuth{filled(64, 9), filled(32, 10), true}, {"clientSignature", "unattendedProof", "requestTrust"});
    // The refusal reason is empty in this result, so "reason" is missing from the expected keys.
    expectRoundTrip(HandshakeResult{true, std::nullopt, 1512, 982, Uuid::random().string(), 1'700'003'600.25},
        {"accepted", "screenWidth", "screenHeight", "sessionID", "tokenExpiresAt"});
}

TEST(HandshakeMessages, APeersNamesAndReasonsAreCutWhereTheyAreRead)
{
    // One long text of single-byte letters and one of 300 × 3 = 900 bytes. Limits count bytes, so
    // the second can be cut inside a letter if the code is careless.
    const std::string huge(4'000'000, 'N');
    std::string accented;
    for (int index = 0; index < 300; ++index) {
        accented += "\u1EA2"; // three bytes each
    }
    // The limit includes the ellipsis, which itself takes three bytes. Both samples must be longer
    // than the limit in use, or no ellipsis would be added and this check would fail.
    const auto expectCut = [](const std::string& text, std::size_t limit) {
        EXPECT_LE(text.size(), limit);
        EXPECT_TRUE(text.ends_with("\u2026")) << text.substr(0, 40);
        EXPECT_TRUE(isValidUtf8(text));
    };
    for (const auto& name : {huge, accented}) {
        // The same long text goes into each text field of the message, so a field that misses the
        // shortening shows up by itself.
        const auto hello = json::decode<HandshakeHello>(json::encodeText(
            HandshakeHello{1, name, name, name, filled(32, 0), filled(32, 32), filled(32, 64), std::nullopt}));
        expectCut(hello.deviceName, maxPeerNameBytes);
        expectCut(hello.osVersion, maxPeerNameBytes);
        expectCut(hello.deviceID, maxPeerNameBytes);
        const auto challenge = json::decode<HandshakeChallenge>(json::encodeText(HandshakeChallenge{2, name, name, name,
            filled(65, 1), filled(65, 2), filled(32, 3), false, true, std::nullopt, filled(64, 5)}));
        expectCut(challenge.hostDeviceName, maxPeerNameBytes);
        expectCut(challenge.hostOSVersion, maxPeerNameBytes);
        // Two bounds apply within one message: the reason follows maxPeerTextBytes, while the
        // session id follows the bound for names.
        const auto result
            = json::decode<HandshakeResult>(json::encodeText(HandshakeResult{false, name, 0, 0, name, std::nullopt}));
        expectCut(*result.reason, maxPeerTextBytes);
        expectCut(result.sessionID, maxPeerNameBytes);
        expectCut(json::decode<SessionTerminateMessage>(json::encodeText(SessionTerminateMessage{name})).reason,
            maxPeerTextBytes);
    }
}

// Every code point as UTF-8; surrogates have none.
std::string utf8Of(char32_t point)
{
    // Builds the one to four bytes by hand, so the tests can name a character by number. U+202E
    // becomes E2 80 AE: the top four bits go into the first byte and six bits into each of the
    // other two. The caller must pass neither a surrogate nor a value above 0x10FFFF, as neither
    // is checked here.
    std::string out;
    if (point < 0x80) {
        out.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (point >> 6)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
        // U+1F44D takes this branch and becomes F0 9F 91 8D.
        out.push_back(static_cast<char>(0xF0 | (point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
    return out;
}

TEST(HandshakeMessages, PeerNamesKeepWholeCharactersAndLoseControls)
{
    // A real device name of 181 bytes.
    const std::string vietnamese = "M\u00E1y t\u00EDnh x\u00E1ch tay c\u1EE7a ch\u1ECB Nguy\u1EC5n Th\u1ECB "
                                   "Ph\u01B0\u01A1ng Th\u1EA3o \u2013 Ph\u00F2ng K\u1EBF to\u00E1n T\u1ED5ng "
                                   "h\u1EE3p, Chi nh\u00E1nh H\u00E0 N\u1ED9i, t\u1EA7ng 12 to\u00E0 nh\u00E0 "
                                   "Ho\u00E0 B\u00ECnh, s\u1ED1 1488 ph\u1ED1 L\u00E1ng H\u1EA1.";
    // Makes sure that the literal still has the stated length in bytes, since the case below
    // relies on its fitting within the name bound uncut.
    ASSERT_EQ(vietnamese.size(), 181U);
    std::string decomposed; // "é" as "e" and its accent: one character of three bytes
    // 120 × 3 = 360 bytes here and 40 × 8 = 320 for the emoji below, so both have to be cut.
    for (int index = 0; index < 120; ++index) {
        decomposed += "e\u0301";
    }
    std::string thumbs; // a thumb with its skin tone: one character of eight bytes
    for (int index = 0; index < 40; ++index) {
        thumbs += "\U0001F44D\U0001F3FD";
    }
    const std::string ellipsis = "\u2026";
    // The order of cleaning shows in the rows: three letters followed by 300 control bytes read as
    // "xxx" without an ellipsis, so controls are dropped before the length is measured. Spaces at
    // the ends go, including the no-break space, while those inside stay. Of an escape sequence
    // only the control byte is removed, which leaves its printable "[31m".
    struct Case {
        std::string sent;
        std::string read;
    };
    // The longest result is 253 letters plus 3 bytes of ellipsis, 256 in all. Accented letters
    // take 3 bytes each: 84 of them and the ellipsis make 255, and one more would make 258. With
    // "nn" in front, 83 fit: 2 + 249 + 3 = 254. Emoji take 8 bytes each, so 31 give 248 + 3 = 251.
    std::vector<Case> cases{
        {vietnamese, vietnamese},
        {"Ana's Mac", "Ana's Mac"},
        {"Bob\u202Egnp.exe", "Bobgnp.exe"},
        {"\u200FBob", "Bob"},
        {"Bob \u2066x\u2069", "Bob x"},
        {"\u202E\u2066\u200F", ""},
        {"Line\nbreak\t\x1B[31m", "Linebreak[31m"},
        {"  padded \u00A0", "padded"},
        {"C1\u0085\u009Bhere", "C1here"},
        {std::string(300, 'n'), std::string(253, 'n') + ellipsis},
        {std::string(3, 'x') + std::string(300, '\x01'), "xxx"},
        // Cut between characters: no letter loses its accent, no emoji its skin tone.
        {decomposed, decomposed.substr(0, 84 * 3) + ellipsis},
        {"nn" + decomposed, "nn" + decomposed.substr(0, 83 * 3) + ellipsis},
        {thumbs, thumbs.substr(0, 31 * 8) + ellipsis},
    };
    // Each bidirectional and format control, inside a name and alone.
    for (const char32_t control : {0x200Eu, 0x200Fu, 0x202Au, 0x202Bu, 0x202Cu, 0x202Du, 0x202Eu, 0x2066u, 0x2067u,
             0x2068u, 0x2069u, 0x061Cu, 0x200Bu, 0x200Du, 0xFEFFu, 0x00ADu, 0x2060u, 0xE0041u, 0x13430u}) {
        // The control vanishes without a space or other mark in its place. The zero-width joiner
        // U+200D is among them, so an emoji sequence held together by it comes apart into its
        // members.
        cases.push_back({"M\u00E1y" + utf8Of(control) + "T\u00EDnh", "M\u00E1yT\u00EDnh"});
        // A name made only of such characters becomes empty; the message still decodes, so whoever
        // shows the name must cope with an empty one.
        cases.push_back({utf8Of(control), ""});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        // The same text goes into the name and the system version, because both fields must be
        // cleaned by the same rules.
        const auto hello = json::decode<HandshakeHello>(json::encodeText(HandshakeHello{
            1, "123-456-789", c.sent, c.sent, filled(32, 0), filled(32, 32), filled(32, 64), std::nullopt}));
        EXPECT_EQ(hello.deviceName, c.read);
        EXPECT_EQ(hello.osVersion, c.read);
        const auto challenge = json::decode<HandshakeChallenge>(json::encodeText(HandshakeChallenge{2, "987-654-321",
            c.sent, c.sent, filled(65, 1), filled(65, 2), filled(32, 3), false, true, std::nullopt, filled(64, 5)}));
        EXPECT_EQ(challenge.hostDeviceName, c.read);
        EXPECT_EQ(challenge.hostOSVersion, c.read);
        EXPECT_LE(hello.deviceName.size(), maxPeerNameBytes);
        // A reason is cleaned the same way, within its own bound.
        if (c.sent.size() <= maxPeerNameBytes) {
            // Longer texts are skipped because their expected result was worked out for the name
            // bound, while a reason is cut at its own.
            EXPECT_EQ(json::decode<SessionTerminateMessage>(json::encodeText(SessionTerminateMessage{c.sent})).reason,
                c.read);
        }
    }
    // Bytes that are not UTF-8 never reach a name.
    EXPECT_EQ(cleanPeerText("ab\xFF\xC3(cd\xE2\x80", maxPeerNameBytes), "ab(cd");
}

TEST(HandshakeMessages, FormatCharactersAreUnicodesCategoryCf)
{
    // Against ICU's character database: every code point but the surrogates.
    for (char32_t point = 0; point <= 0x10FFFF; ++point) {
        // A surrogate would make utf8Of produce invalid UTF-8, so the range is left out.
        if ((point >= 0xD800 && point <= 0xDFFF) || (point >= 0x80 && point <= 0x9F)) {
            continue; // no UTF-8; and C1 controls, which ICU's side turns into "_"
        }
        // A text of one character that comes back empty means that ICU's side regards that
        // character as a format character.
        const bool cf = unicode::withoutFormatCharacters(utf8Of(point)).empty();
        // ASSERT stops at the first difference; with more than a million code points, EXPECT could
        // bury the useful line under countless others. A newer ICU with more format characters can
        // make this fail, and the table behind isFormatCharacter then needs the same additions.
        ASSERT_EQ(isFormatCharacter(point), cf) << std::hex << "U+" << static_cast<std::uint32_t>(point);
    }
}

TEST(HandshakeMessages, HelloTokenIsOptionalButTheNonceIsNot)
{
    const HandshakeHello hello{
        1, "123-456-789", "Mac", "macOS", filled(32, 0), filled(32, 1), filled(32, 2), std::nullopt};
    const std::string text = json::encodeText(hello);
    // The writer leaves an empty token out entirely and does not write null.
    EXPECT_FALSE(keysOf(text).contains("sessionToken"));
    EXPECT_EQ(json::decode<HandshakeHello>(text).sessionToken, std::nullopt);

    // The same document decoded a moment ago, so the missing nonce is the only possible cause of
    // the failure.
    Json withoutNonce = json::parse(text);
    withoutNonce.erase("clientNonce");
    EXPECT_EQ(json::tryDecode<HandshakeHello>(asBytes(withoutNonce.dump())), std::nullopt);
}

TEST(HandshakeMessages, ChallengeSaltIsLeftOutWhenAbsentAndNullReadsAsAbsent)
{
    const HandshakeChallenge challenge{1, "987-654-321", "Host", "macOS", filled(32, 1), filled(32, 2), filled(32, 3),
        true, false, std::nullopt, filled(64, 5)};
    const std::string text = json::encodeText(challenge);
    EXPECT_FALSE(keysOf(text).contains("unattendedSalt"));

    Json withNull = json::parse(text);
    withNull["unattendedSalt"] = nullptr;
    // Comparing the whole message shows that null changes nothing else and does not turn into an
    // empty salt.
    EXPECT_EQ(json::decode<HandshakeChallenge>(withNull.dump()), challenge);
}

TEST(HandshakeMessages, BinaryFieldsAreStandardBase64)
{
    // Starting at 0xF0 makes the bytes run to 0xFF and then on from 0, which brings "+" and "/"
    // into the text. Those are the characters in which the standard alphabet differs from the
    // URL-safe one.
    const HandshakeAuth auth{filled(32, 0xF0), std::nullopt, false};
    const Json document = json::parse(json::encodeText(auth));
    const std::string signature = document["clientSignature"];
    // Of 32 bytes, 30 give 40 characters; the last two give three more and one "=", so the length
    // is 44 and the padding stands at index 43.
    EXPECT_EQ(signature.size(), 44U);
    EXPECT_EQ(signature.find('='), 43U);
    EXPECT_EQ(base64::decode(signature), filled(32, 0xF0));
    EXPECT_FALSE(document.contains("unattendedProof"));

    // The four texts have characters outside the alphabet, a missing final "=", a line break, and
    // the URL-safe "_". Lenient decoders accept some of these, but here each must fail the
    // message.
    for (const char* bad : {"not base64!", "8PHy8/T19vf4+fr7/P3+/wABAgMEBQYHCAkKCwwNDg8", "8PHy\n8/T1", "8PHy8_T1"}) {
        SCOPED_TRACE(bad);
        Json broken = document;
        broken["clientSignature"] = bad;
        EXPECT_EQ(json::tryDecode<HandshakeAuth>(asBytes(broken.dump())), std::nullopt);
    }
}

TEST(HandshakeMessages, ARefusalCarriesAReasonAndNoExpiry)
{
    const std::string sessionID = Uuid::random().string();
    const HandshakeResult refusal{false, "Connection denied by host", 0, 0, sessionID, std::nullopt};
    const std::string text = json::encodeText(refusal);
    EXPECT_EQ(keysOf(text), (std::set<std::string>{"accepted", "reason", "screenWidth", "screenHeight", "sessionID"}));
    const Json document = json::parse(text);
    EXPECT_EQ(document["accepted"], false);
    EXPECT_EQ(document["reason"], "Connection denied by host");
    // The screen size is a required field, so a refusal still writes it as 0 instead of leaving it
    // out.
    EXPECT_EQ(document["screenWidth"], 0);
    EXPECT_EQ(document["screenHeight"], 0);
    EXPECT_EQ(document["sessionID"], sessionID);
    // No lower-case hex digit may appear: the session id is plain text in this message, so its
    // letter case travels exactly as Uuid produced it.
    EXPECT_EQ(sessionID.find_first_of("abcdef"), std::string::npos);
}

TEST(HandshakeMessages, TokenExpiryIsPlainSecondsSince1970)
{
    // This field is a bare number counted from 1970, unlike the Date fields of the device models,
    // which are written as seconds since 2001. Mixing the two shifts a time by 31 years.
    const HandshakeResult accepted{true, std::nullopt, 1920, 1080, "S", 1'700'003'600.5};
    EXPECT_EQ(json::parse(json::encodeText(accepted))["tokenExpiresAt"], 1'700'003'600.5);

    HandshakeResult notFinite = accepted;
    // JSON has no way to write infinity, so encoding must throw; otherwise an endless expiry could
    // reach the peer as null and read as no expiry.
    notFinite.tokenExpiresAt = std::numeric_limits<double>::infinity();
    EXPECT_THROW(json::encode(notFinite), json::JsonError);
}

TEST(PayloadMessages, RoundTripUnderTheirFieldNames)
{
    // Several numbers in this test sit at the top of their range: key code 65,535, a 64-bit file
    // size and 32-bit chunk counters. A narrower type or a detour through a double anywhere on the
    // way would change them.
    expectRoundTrip(RemoteInputEvent{RemoteInputEvent::Kind::textInput, 0.25, 1.0, 2, -3.5, 120.0, 65535,
                        RemoteInputEvent::shiftFlag | RemoteInputEvent::commandFlag, "héllo"},
        {"kind", "normalizedX", "normalizedY", "clickCount", "deltaX", "deltaY", "keyCode", "modifierFlags",
            "unicodeText"});
    expectRoundTrip(FileOfferMessage{transferID, "report.pdf", 18'446'744'073'709'551'615ULL, std::string(64, 'a'),
                        "application/octet-stream"},
        {"transferID", "fileName", "fileSize", "sha256Hex", "mimeType"});
    expectRoundTrip(FileAcceptMessage{transferID, false, "Too large"}, {"transferID", "accepted", "reason"});
    // Takes raw bytes although the key is dataBase64: the constructor encodes them, and the
    // message keeps the text.
    expectRoundTrip(FileChunkMessage(transferID, 4'294'967'295U, 4'294'967'295U, filled(300, 0)),
        {"transferID", "chunkIndex", "totalChunks", "dataBase64"});
    expectRoundTrip(FileCompleteMessage{transferID, true, "report (1).pdf", "late"},
        {"transferID", "verified", "savedFileName", "error"});
    expectRoundTrip(FileCancelMessage{transferID, "Cancelled by user"}, {"transferID", "reason"});
    expectRoundTrip(ClipboardMessage{"copied\ntext", 1'700'000'000.125}, {"text", "sentAt"});
    expectRoundTrip(QualityChangeMessage{QualityPreset::lowBandwidth}, {"preset"});
    expectRoundTrip(SessionTerminateMessage{"User disconnected"}, {"reason"});
}

TEST(PayloadMessages, TransferIdsAreWrittenUpperCaseAndReadInEitherCase)
{
    const std::string text = json::encodeText(FileCancelMessage{transferID, "x"});
    EXPECT_EQ(json::parse(text)["transferID"], "C56A4180-65AA-42EC-A945-5FD21DEC0538");
    // Only the id's letter case differs from what the encoder writes, and the parsed ids must
    // still be equal.
    const auto lower = json::decode<FileCancelMessage>(
        std::string_view(R"({"transferID":"c56a4180-65aa-42ec-a945-5fd21dec0538","reason":"x"})"));
    EXPECT_EQ(lower.transferID, transferID);
}

TEST(PayloadMessages, InputEventTextIsOptionalAndItsKindExact)
{
    const RemoteInputEvent move{RemoteInputEvent::Kind::mouseMove, 0.5, 0.5, 0, 0, 0, 0, 0, std::nullopt};
    const std::string text = json::encodeText(move);
    EXPECT_FALSE(keysOf(text).contains("unicodeText"));
    EXPECT_EQ(json::decode<RemoteInputEvent>(text), move);
    EXPECT_EQ(json::parse(text)["kind"], "mouseMove");

    // Walks the enumeration itself, so a new kind is covered at once; the fixed count after the
    // loop makes adding one a deliberate change here as well.
    for (const auto kind : allCases<RemoteInputEvent::Kind>()) {
        Json document = json::parse(text);
        document["kind"] = rawValue(kind);
        EXPECT_EQ(json::decode<RemoteInputEvent>(document.dump()).kind, kind) << rawValue(kind);
    }
    EXPECT_EQ(allCases<RemoteInputEvent::Kind>().size(), 11U);
}

TEST(PayloadMessages, ClipboardSentAtFallsBackToNow)
{
    // "Now" is passed in, so the fallback can be compared exactly instead of within a tolerance.
    constexpr double now = 1'765'000'000.5;
    // A time of 0 is a real value and is kept. Only a missing key, null or something that is not a
    // number falls back, and true is not taken as 1. This is the one field here where a wrong type
    // does not fail the message.
    const struct {
        const char* text;
        double sentAt;
    } cases[] = {
        {R"({"text":"a","sentAt":1700000000.25})", 1'700'000'000.25},
        {R"({"text":"a","sentAt":0})", 0},
        {R"({"text":"a"})", now},
        {R"({"text":"a","sentAt":null})", now},
        {R"({"text":"a","sentAt":"yesterday"})", now},
        {R"({"text":"a","sentAt":true})", now},
        {R"({"text":"a","sentAt":[1]})", now},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto message = ClipboardMessage::fromJson(json::parse(c.text), now);
        EXPECT_EQ(message.text, "a");
        EXPECT_EQ(message.sentAt, c.sentAt);
    }

    // Through the ordinary decoder "now" is the wall clock, in seconds since 1970.
    const auto decoded = json::tryDecode<ClipboardMessage>(asBytes(R"({"text":"a","sentAt":"?"})"));
    ASSERT_TRUE(decoded);
    // A full minute of tolerance is harmless, as a wrong epoch would be off by 31 years.
    EXPECT_NEAR(decoded->sentAt, Date::now().secondsSince1970(), 60.0);

    // The leniency covers the time only: the text must be present and must be a string.
    for (const char* bad : {R"({"sentAt":1})", R"({"text":null,"sentAt":1})", R"({"text":7})"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(json::tryDecode<ClipboardMessage>(asBytes(bad)), std::nullopt);
    }
    // Writing is stricter than reading: a time that is not a number throws here, although an
    // unreadable one from a peer is replaced.
    EXPECT_THROW(json::encode(ClipboardMessage{"a", std::nan("")}), json::JsonError);
}

TEST(PayloadMessages, FileChunkKeepsItsTextAndDecodesItStrictly)
{
    // Empty data decodes to empty bytes, not to std::nullopt, so callers can tell a chunk without
    // content from one that cannot be read.
    const FileChunkMessage empty(transferID, 0, 1, Bytes{});
    EXPECT_EQ(empty.dataBase64, "");
    EXPECT_EQ(empty.decodedData(), Bytes{});

    // The bytes FA FB FC FD FE: the first three give "+vv8", and the last two give "/f4" with one
    // "=" as padding.
    const FileChunkMessage chunk(transferID, 3, 9, filled(5, 0xFA));
    EXPECT_EQ(chunk.dataBase64, "+vv8/f4=");
    EXPECT_EQ(chunk.decodedData(), filled(5, 0xFA));

    // Bad Base64 still makes a message; only its data is unreadable.
    for (const char* text : {"+vv8\n/f4=", "+vv8/f4", "-vv8_f4=", "+vv8/f4= "}) {
        SCOPED_TRACE(text);
        Json document = json::parse(json::encodeText(chunk));
        document["dataBase64"] = text;
        // Decoding succeeds because the message stores the text as received. The Base64 check
        // happens in decodedData, so each user of a chunk must handle std::nullopt there.
        const auto decoded = json::tryDecode<FileChunkMessage>(asBytes(document.dump()));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->dataBase64, text);
        EXPECT_EQ(decoded->decodedData(), std::nullopt);
    }
}

TEST(PayloadMessages, AcceptWithoutReasonHasNoReasonKey)
{
    const std::string text = json::encodeText(FileAcceptMessage{transferID, true, std::nullopt});
    EXPECT_EQ(keysOf(text), (std::set<std::string>{"transferID", "accepted"}));
}

TEST(PayloadMessages, NonFiniteNumbersCannotBeSent)
{
    RemoteInputEvent event{RemoteInputEvent::Kind::scroll, 0, 0, 0, 0, 0, 0, 0, std::nullopt};
    // The finite event must encode first, which leaves the NaN set below as the only reason for a
    // throw.
    EXPECT_NO_THROW(json::encode(event));
    // Pointers to members let one loop spoil a single field at a time; setting all four at once
    // would hide a field that is not checked.
    for (double RemoteInputEvent::*field : {&RemoteInputEvent::normalizedX, &RemoteInputEvent::normalizedY,
             &RemoteInputEvent::deltaX, &RemoteInputEvent::deltaY}) {
        RemoteInputEvent broken = event;
        broken.*field = std::numeric_limits<double>::quiet_NaN();
        EXPECT_THROW(json::encode(broken), json::JsonError);
    }
}

// --- Documents that must fail as a whole

template <class T> bool decodes(std::string_view text)
{
    // Reduces each message type to the same yes-or-no signature, so that decoders of different
    // types can sit in one table.
    return json::tryDecode<T>(asBytes(text)).has_value();
}

// A valid document of each message, written by hand as a peer would send it.
const std::map<std::string, std::pair<std::function<bool(std::string_view)>, Json>> validDocuments{
    {"HandshakeHello",
        {decodes<HandshakeHello>,
            Json::parse(R"({"protocolVersion":1,"deviceID":"123-456-789","deviceName":"Mac","osVersion":"macOS",
                      "identityPublicKey":"AAAA","ephemeralPublicKey":"AAAA","clientNonce":"AAAA"})")}},
    {"HandshakeChallenge",
        {decodes<HandshakeChallenge>,
            Json::parse(R"({"protocolVersion":1,"hostDeviceID":"1","hostDeviceName":"Host","hostOSVersion":"macOS",
                      "hostIdentityPublicKey":"AAAA","hostEphemeralPublicKey":"AAAA","serverNonce":"AAAA",
                      "requiresApproval":true,"unattendedSupported":false,"signature":"AAAA"})")}},
    {"HandshakeAuth", {decodes<HandshakeAuth>, Json::parse(R"({"clientSignature":"AAAA","requestTrust":false})")}},
    {"HandshakeResult",
        {decodes<HandshakeResult>,
            Json::parse(R"({"accepted":true,"screenWidth":1920,"screenHeight":1080,"sessionID":"S",
                      "tokenExpiresAt":1700000000.5})")}},
    {"RemoteInputEvent",
        {decodes<RemoteInputEvent>,
            Json::parse(R"({"kind":"leftMouseDown","normalizedX":0.5,"normalizedY":0.5,"clickCount":1,"deltaX":0,
                      "deltaY":0,"keyCode":0,"modifierFlags":131072})")}},
    {"FileOfferMessage",
        {decodes<FileOfferMessage>,
            Json::parse(R"({"transferID":"C56A4180-65AA-42EC-A945-5FD21DEC0538","fileName":"a.txt","fileSize":3,
                      "sha256Hex":"ab","mimeType":"application/octet-stream"})")}},
    {"FileAcceptMessage",
        {decodes<FileAcceptMessage>,
            Json::parse(R"({"transferID":"C56A4180-65AA-42EC-A945-5FD21DEC0538","accepted":true})")}},
    {"FileChunkMessage",
        {decodes<FileChunkMessage>,
            Json::parse(R"({"transferID":"C56A4180-65AA-42EC-A945-5FD21DEC0538","chunkIndex":0,"totalChunks":1,
                      "dataBase64":"AAAA"})")}},
    {"FileCompleteMessage",
        {decodes<FileCompleteMessage>,
            Json::parse(R"({"transferID":"C56A4180-65AA-42EC-A945-5FD21DEC0538","verified":true})")}},
    {"FileCancelMessage",
        {decodes<FileCancelMessage>,
            Json::parse(R"({"transferID":"C56A4180-65AA-42EC-A945-5FD21DEC0538","reason":"x"})")}},
    {"ClipboardMessage", {decodes<ClipboardMessage>, Json::parse(R"({"text":"x","sentAt":1})")}},
    {"QualityChangeMessage", {decodes<QualityChangeMessage>, Json::parse(R"({"preset":"lowBandwidth"})")}},
    {"SessionTerminateMessage", {decodes<SessionTerminateMessage>, Json::parse(R"({"reason":"User disconnected"})")}},
};

TEST(MessageDocuments, HandWrittenDocumentsDecodeAndExtraKeysAreIgnored)
{
    // The tests after this one rely on these documents being valid: only then does a failure after
    // one change point to that change.
    for (const auto& [name, entry] : validDocuments) {
        SCOPED_TRACE(name);
        const auto& [decoder, document] = entry;
        EXPECT_TRUE(decoder(document.dump()));
        Json extended = document;
        // The unknown key holds a nested value with mixed types, so it must be skipped whole,
        // whatever its shape.
        extended["addedInALaterVersion"] = Json::parse(R"({"nested":[1,"two",null]})");
        EXPECT_TRUE(decoder(extended.dump()));
    }
}

TEST(MessageDocuments, OneBadValueFailsTheWholeDocument)
{
    // With nlohmann's type, braces could build an array around the value, hence the parentheses.
    const Json removed(Json::value_t::discarded);
    // Large numbers are the first ones past a limit: 65,536 for 16 bits, 4,294,967,296 for 32,
    // 9,223,372,036,854,775,808 for signed 64 and 18,446,744,073,709,551,616 for unsigned 64. The
    // three bad ids are one digit short, start with a letter that is not hexadecimal, and lack
    // their hyphens. Rows for optional fields show that a wrong type is not read as absent.
    const struct {
        const char* message;
        const char* key;
        Json value; // discarded: the key is removed
    } cases[] = {
        {"HandshakeHello", "clientNonce", removed},
        {"HandshakeHello", "clientNonce", nullptr},
        {"HandshakeHello", "protocolVersion", "1"},
        {"HandshakeHello", "protocolVersion", 1.5},
        {"HandshakeHello", "protocolVersion", 9'223'372'036'854'775'808ULL},
        {"HandshakeHello", "identityPublicKey", "AA=A"},
        {"HandshakeHello", "deviceID", 5},
        {"HandshakeHello", "sessionToken", 5},
        {"HandshakeChallenge", "requiresApproval", "false"},
        {"HandshakeChallenge", "unattendedSupported", nullptr},
        {"HandshakeChallenge", "unattendedSalt", "***"},
        {"HandshakeChallenge", "signature", removed},
        {"HandshakeAuth", "clientSignature", "not base64"},
        {"HandshakeAuth", "requestTrust", removed},
        {"HandshakeAuth", "unattendedProof", 7},
        {"HandshakeResult", "accepted", 0},
        {"HandshakeResult", "screenWidth", "0"},
        {"HandshakeResult", "sessionID", removed},
        {"HandshakeResult", "reason", false},
        {"HandshakeResult", "tokenExpiresAt", "soon"},
        {"RemoteInputEvent", "kind", "MouseMove"},
        {"RemoteInputEvent", "kind", "leftMouseDown "},
        {"RemoteInputEvent", "kind", "drag"},
        {"RemoteInputEvent", "keyCode", 65'536},
        {"RemoteInputEvent", "keyCode", -1},
        {"RemoteInputEvent", "modifierFlags", -1},
        {"RemoteInputEvent", "clickCount", 1.5},
        {"RemoteInputEvent", "normalizedX", "0.5"},
        {"RemoteInputEvent", "deltaY", removed},
        {"RemoteInputEvent", "unicodeText", 5},
        {"FileOfferMessage", "transferID", "C56A4180-65AA-42EC-A945-5FD21DEC053"},
        {"FileOfferMessage", "transferID", "Z56A4180-65AA-42EC-A945-5FD21DEC0538"},
        {"FileOfferMessage", "transferID", "C56A418065AA42ECA9455FD21DEC0538"},
        {"FileOfferMessage", "fileSize", -1},
        {"FileOfferMessage", "fileSize", 18'446'744'073'709'551'616.0},
        {"FileOfferMessage", "sha256Hex", removed},
        {"FileAcceptMessage", "accepted", "yes"},
        {"FileAcceptMessage", "transferID", removed},
        {"FileChunkMessage", "chunkIndex", 4'294'967'296LL},
        {"FileChunkMessage", "totalChunks", -1},
        {"FileChunkMessage", "dataBase64", removed},
        {"FileChunkMessage", "dataBase64", 0},
        {"FileCompleteMessage", "verified", removed},
        {"FileCompleteMessage", "savedFileName", 1},
        {"FileCancelMessage", "reason", removed},
        {"FileCancelMessage", "reason", nullptr},
        {"ClipboardMessage", "text", removed},
        {"QualityChangeMessage", "preset", "LowBandwidth"},
        {"QualityChangeMessage", "preset", "lowBand"},
        {"QualityChangeMessage", "preset", removed},
        {"SessionTerminateMessage", "reason", removed},
        {"SessionTerminateMessage", "reason", 0},
    };
    for (const auto& c : cases) {
        // at() throws for an unknown name, so a mistyped message in the table fails the test.
        const auto& [decoder, valid] = validDocuments.at(c.message);
        Json document = valid;
        // A mistyped key cannot pass unnoticed either: erasing it changes nothing and setting it
        // only adds an ignored key, so the document would still decode and the expectation would
        // fail.
        if (c.value.is_discarded()) {
            document.erase(c.key);
        } else {
            document[c.key] = c.value;
        }
        SCOPED_TRACE(document.dump());
        EXPECT_FALSE(decoder(document.dump()));
    }
}

TEST(MessageDocuments, TextThatIsNotOneObjectFailsEveryMessage)
{
    for (const auto& [name, entry] : validDocuments) {
        const auto& [decoder, document] = entry;
        const std::string valid = document.dump();
        // The document without its closing brace, used both as an unfinished text and as a stem to
        // which another key can be added.
        const std::string open = valid.substr(0, valid.size() - 1);
        // One extra key whose value takes the document one level past the nesting limit.
        const std::string tooDeep
            = open + ",\"x\":" + std::string(json::maxDepth, '[') + std::string(json::maxDepth, ']') + "}";
        // Built by count, because a std::string made from the literal "\0" would stop at the NUL
        // and be empty.
        const std::string nul(1, '\0');
        // Besides the wrong top-level values, the list holds unfinished text, leftovers after the
        // object and NUL bytes. A reader that took NUL for the end of the text would accept the
        // valid object in front of it and miss what follows, even a second document.
        for (const std::string& text :
            {std::string(), std::string("null"), std::string("[]"), "[" + valid + "]", open, valid + "}", valid + " x",
                valid + nul, valid + nul + valid, valid + nul + "x", open + nul + "}", tooDeep}) {
            // PrintToString escapes unprintable bytes, so the NUL cases can be told apart in the
            // output.
            SCOPED_TRACE(name + ": " + testing::PrintToString(text));
            EXPECT_FALSE(decoder(text));
        }
    }
}

} // namespace
} // namespace zr
