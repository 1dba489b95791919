// Both session ciphers through one parameterised fixture: version 1 (X25519, Ed25519,
// ChaCha20-Poly1305) and version 2 (P-256, ECDSA, AES-256-GCM) must behave alike once made.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "Platform/OpenSslCrypto.h"
#include "Security/DeviceIdentityManager.h"
#include "Security/SessionCipher.h"
#include "Security/WebCompatSessionCipher.h"

namespace zr {
namespace {

enum class Version { v1, v2 };

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// Version.
void PrintTo(Version version, std::ostream* out)
{
    *out << (version == Version::v1 ? "version 1" : "version 2");
}

// Supplies the last part of the test names, as in
// BothVersions/SessionCipherTest.AnyFlippedBitIsRefused/Version1. GoogleTest does not accept
// spaces there, so the text of PrintTo() cannot be reused.
std::string versionName(const ::testing::TestParamInfo<Version>& info)
{
    return info.param == Version::v1 ? "Version1" : "Version2";
}

Version otherVersion(Version version)
{
    return version == Version::v1 ? Version::v2 : Version::v1;
}

// The one-time key agreement key of one side. The variant lets one set of tests drive both
// versions: its alternative is fixed by make() and must match the version later given to
// makeCipher().
struct EphemeralKey {
    std::variant<crypto::X25519PrivateKey, crypto::P256PrivateKey> key;

    static EphemeralKey make(Version version)
    {
        if (version == Version::v1) {
            return {crypto::X25519PrivateKey::generate()};
        }
        return {crypto::P256PrivateKey::generate()};
    }
    Bytes publicKey() const
    {
        // Version 1 public keys are 32 raw bytes. Version 2 uses the 65-byte uncompressed form:
        // 0x04, then x and y with 32 bytes each.
        if (const auto* x = std::get_if<crypto::X25519PrivateKey>(&key)) {
            return x->publicKeyRaw();
        }
        return std::get<crypto::P256PrivateKey>(key).publicKeyX963();
    }
    crypto::SecretBytes sharedSecret(ByteView peer) const
    {
        // The generic lambda works because both key types offer sharedSecret() with the same
        // result type. An added alternative has to do the same.
        return std::visit([&](const auto& k) { return k.sharedSecret(peer); }, key);
    }
};

// The long-term key each side signs the transcript hash with: the Ed25519 identity in
// version 1, a P-256 signing key in version 2.
struct SigningKey {
    std::variant<crypto::Ed25519PrivateKey, crypto::P256PrivateKey> key;

    static SigningKey make(Version version)
    {
        if (version == Version::v1) {
            return {crypto::Ed25519PrivateKey::generate()};
        }
        return {crypto::P256PrivateKey::generate()};
    }
    Bytes publicKey() const
    {
        if (const auto* ed = std::get_if<crypto::Ed25519PrivateKey>(&key)) {
            return ed->publicKeyRaw();
        }
        return std::get<crypto::P256PrivateKey>(key).publicKeyX963();
    }
    Bytes sign(ByteView data) const
    {
        if (const auto* ed = std::get_if<crypto::Ed25519PrivateKey>(&key)) {
            return ed->sign(data);
        }
        return std::get<crypto::P256PrivateKey>(key).signRaw(data);
    }
    // The check each side runs on the other's signature.
    static bool verify(Version version, ByteView publicKey, ByteView signature, ByteView data)
    {
        // The two verifiers take signature, data, key, whereas this function takes key, signature,
        // data. All three are byte views, so the compiler would not notice a mix-up.
        return version == Version::v1 ? DeviceIdentityManager::verify(signature, data, publicKey)
                                      : WebCompatSessionCipher::verifyP256Signature(signature, data, publicKey);
    }
};

// Both constructors take the identities in the order client, host on either side; isInitiator
// alone tells the sides apart. A key of the other version makes std::get throw
// std::bad_variant_access.
std::unique_ptr<SessionCipherProtocol> makeCipher(Version version, const EphemeralKey& local, ByteView peer,
    ByteView clientNonce, ByteView serverNonce, ByteView clientIdentity, ByteView hostIdentity, bool isInitiator)
{
    if (version == Version::v1) {
        return std::make_unique<SessionCipher>(std::get<crypto::X25519PrivateKey>(local.key), peer, clientNonce,
            serverNonce, clientIdentity, hostIdentity, isInitiator);
    }
    return std::make_unique<WebCompatSessionCipher>(std::get<crypto::P256PrivateKey>(local.key), peer, clientNonce,
        serverNonce, clientIdentity, hostIdentity, isInitiator);
}

// Everything both sides of one handshake hold. Ciphers made from it again get the same keys,
// so a test can start a fresh receiver for each case.
struct Handshake {
    Version version;
    EphemeralKey controllerEphemeral;
    EphemeralKey hostEphemeral;
    SigningKey controllerIdentity;
    SigningKey hostIdentity;
    Bytes clientNonce = DeviceIdentityManager::randomBytes(32);
    Bytes serverNonce = DeviceIdentityManager::randomBytes(32);

    static Handshake make(Version version)
    {
        // The nonces are not listed, so their default initialisers run and every handshake gets
        // fresh random ones. They are stored rather than drawn per cipher because both sides must
        // hash the same values.
        return {version, EphemeralKey::make(version), EphemeralKey::make(version), SigningKey::make(version),
            SigningKey::make(version)};
    }

    // Each side is made with the peer ephemeral key it received, normally the real one.
    std::unique_ptr<SessionCipherProtocol> controller(const std::optional<Bytes>& receivedHostEphemeral = {}) const
    {
        // A value that is present but empty is passed on as it is; only nullopt falls back to the
        // real key. The test with unreadable keys depends on this for its empty case.
        return makeCipher(version, controllerEphemeral, receivedHostEphemeral.value_or(hostEphemeral.publicKey()),
            clientNonce, serverNonce, controllerIdentity.publicKey(), hostIdentity.publicKey(), true);
    }
    std::unique_ptr<SessionCipherProtocol> host(const std::optional<Bytes>& receivedControllerEphemeral = {}) const
    {
        return makeCipher(version, hostEphemeral, receivedControllerEphemeral.value_or(controllerEphemeral.publicKey()),
            clientNonce, serverNonce, controllerIdentity.publicKey(), hostIdentity.publicKey(), false);
    }

    std::string_view transcriptLabel() const
    {
        return version == Version::v1 ? SessionCipher::transcriptLabel : WebCompatSessionCipher::transcriptLabel;
    }

    // A packet as the controller would send it, derived here from the published recipe
    // rather than through the cipher, so that any kind byte can be sealed.
    Bytes controllerPacket(std::uint64_t sequence, std::uint8_t kindByte, ByteView payload) const
    {
        const std::string_view label = version == Version::v1 ? SessionCipher::controllerToHostLabel
                                                              : WebCompatSessionCipher::controllerToHostLabel;
        const auto shared = controllerEphemeral.sharedSecret(hostEphemeral.publicKey());
        // The key comes from the shared secret, the transcript hash and the label for this
        // direction. A temporary host cipher supplies the hash, which is the same on both sides
        // when no ephemeral key was swapped.
        const auto key = crypto::hkdfSha256(shared.view(), host()->transcriptHash(), asBytes(label), 32);
        const crypto::AeadKey aead(
            version == Version::v1 ? crypto::AeadAlgorithm::chaCha20Poly1305 : crypto::AeadAlgorithm::aes256Gcm,
            key.view());
        Bytes packet;
        appendBigEndian(packet, sequence);
        appendBigEndian(packet, std::uint32_t{0});
        appendBigEndian(packet, sequence);
        // Makes room for the kind byte, the payload and a 16-byte tag behind the 20 header bytes.
        // A payload of 5 bytes gives 20 + 1 + 5 + 16 = 42.
        packet.resize(packet.size() + 1 + payload.size() + 16);
        const std::array<ByteView, 2> plaintext{ByteView(&kindByte, 1), payload};
        const std::span<std::uint8_t> body(packet);
        // Bytes 8 to 19 are the nonce: four zero bytes and the sequence number. The leading copy
        // of the number, bytes 0 to 7, is authenticated but not encrypted. The kind byte is sealed
        // together with the payload, so it can be judged only after authentication.
        aead.seal(body.subspan(8, 12), body.first(8), plaintext, body.subspan(20, 1 + payload.size()), body.last<16>());
        return packet;
    }
};

enum class OpenOutcome { opened, replayDetected, decryptionFailed };

// Turns the result of open() into a value that tables can list. Exceptions other than CryptoError
// pass through and fail the test, and the optional output is written only when the packet opened.
OpenOutcome openOutcome(SessionCipherProtocol& cipher, ByteView packet, OpenedPayload* opened = nullptr)
{
    try {
        auto result = cipher.open(packet);
        if (opened != nullptr) {
            *opened = std::move(result);
        }
        return OpenOutcome::opened;
    } catch (const CryptoError& error) {
        if (error == CryptoError::replayDetected()) {
            EXPECT_STREQ(error.what(), "Replay attack or out-of-order sequence detected.");
            return OpenOutcome::replayDetected;
        }
        EXPECT_EQ(error, CryptoError::decryptionFailed());
        // Both versions are held to the same text, so it also appears when AES-256-GCM refuses a
        // packet.
        EXPECT_STREQ(error.what(), "Authenticated decryption (ChaCha20-Poly1305) failed.");
        return OpenOutcome::decryptionFailed;
    }
}

class SessionCipherTest : public ::testing::TestWithParam<Version> {
protected:
    // GoogleTest builds a new fixture for each test, so keys and nonces are not shared between
    // tests. GetParam() is already available while members are initialised.
    Handshake handshake = Handshake::make(GetParam());
};

INSTANTIATE_TEST_SUITE_P(BothVersions, SessionCipherTest, ::testing::Values(Version::v1, Version::v2), versionName);

TEST_P(SessionCipherTest, BothSidesAgreeAndOpenWhatTheOtherSeals)
{
    const auto controller = handshake.controller();
    const auto host = handshake.host();
    EXPECT_EQ(controller->transcriptHash().size(), 32U);
    EXPECT_EQ(controller->transcriptHash(), host->transcriptHash());
    EXPECT_EQ(controller->sasCode(), host->sasCode());
    const std::string& sas = controller->sasCode();
    // Asserted before the loop so that the index checks below match the format: three digits, a
    // space, three digits.
    ASSERT_EQ(sas.size(), 7U);
    for (std::size_t i = 0; i < sas.size(); ++i) {
        EXPECT_TRUE(i == 3 ? sas[i] == ' ' : (sas[i] >= '0' && sas[i] <= '9')) << sas;
    }

    const Bytes frame = DeviceIdentityManager::randomBytes(5000);
    const auto atHost = host->open(controller->seal(SessionPayloadKind::inputEvent, frame));
    EXPECT_EQ(atHost.kind, SessionPayloadKind::inputEvent);
    EXPECT_EQ(atHost.payload, frame);
    const auto atController = controller->open(host->seal(SessionPayloadKind::videoFrame, frame));
    EXPECT_EQ(atController.kind, SessionPayloadKind::videoFrame);
    EXPECT_EQ(atController.payload, frame);

    // Each direction has its own key: a packet does not open on the side that sealed it.
    const auto again = handshake.controller();
    // A second controller cipher has the same keys but has opened nothing yet, so the failure
    // comes from the key of the direction and not from the replay check.
    EXPECT_EQ(openOutcome(*again, again->seal(SessionPayloadKind::inputEvent, frame)), OpenOutcome::decryptionFailed);
}

TEST_P(SessionCipherTest, PayloadsOfEverySizeRoundTrip)
{
    const auto controller = handshake.controller();
    const auto host = handshake.host();
    // The kind byte is encrypted too, so payloads of 15 and 16 bytes make plaintexts of 16 and 17,
    // the two sides of an AES block boundary. Likewise 1023 and 1024 give 1024 and 1025.
    for (const std::size_t size : {0U, 1U, 15U, 16U, 1022U, 1023U, 1024U, 1025U, 65'536U, 1'048'576U}) {
        SCOPED_TRACE(size);
        const Bytes payload = DeviceIdentityManager::randomBytes(size);
        const Bytes packet = controller->seal(SessionPayloadKind::fileChunk, payload);
        EXPECT_EQ(packet.size(), size + 37);
        const auto opened = host->open(packet);
        EXPECT_EQ(opened.kind, SessionPayloadKind::fileChunk);
        EXPECT_EQ(opened.payload, payload);
    }
}

TEST_P(SessionCipherTest, TranscriptCoversBothEphemeralKeysAfterTheNonces)
{
    // Rebuilds the hashed bytes by hand, which pins the order of the parts. Both peers must follow
    // it exactly, or their keys would differ and nothing would open.
    Bytes transcript = toBytes(handshake.transcriptLabel());
    for (const Bytes& part :
        {handshake.controllerIdentity.publicKey(), handshake.hostIdentity.publicKey(), handshake.clientNonce,
            handshake.serverNonce, handshake.controllerEphemeral.publicKey(), handshake.hostEphemeral.publicKey()}) {
        transcript.insert(transcript.end(), part.begin(), part.end());
    }
    const std::size_t keySize = GetParam() == Version::v1 ? 32 : 65;
    // The label has 11 bytes, the four public keys have keySize each, and the two nonces make 64.
    // That is 11 + 128 + 64 = 203 bytes for version 1 and 11 + 260 + 64 = 335 for version 2.
    EXPECT_EQ(transcript.size(), 11 + 4 * keySize + 64);
    EXPECT_EQ(handshake.host()->transcriptHash(), crypto::sha256(transcript));
}

TEST_P(SessionCipherTest, PacketsCarryTheirSequenceNumberTwiceAndGrowBy37Bytes)
{
    const auto controller = handshake.controller();
    const Bytes payload = toBytes("hello");
    // Numbering starts at 1, which lets a receiver that has opened nothing treat 0 as already
    // seen.
    for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
        SCOPED_TRACE(sequence);
        const Bytes packet = controller->seal(SessionPayloadKind::clipboardText, payload);
        ASSERT_EQ(packet.size(), payload.size() + 37);
        EXPECT_EQ(readBigEndian<std::uint64_t>(packet), sequence);
        EXPECT_EQ(readBigEndian<std::uint32_t>(ByteView(packet).subspan(8)), 0U);
        // Skips the leading number (8 bytes) and the zero word of the nonce (4 bytes). As the
        // nonce repeats the number, a number used twice would mean a nonce used twice under one
        // key.
        EXPECT_EQ(readBigEndian<std::uint64_t>(ByteView(packet).subspan(12)), sequence);
    }
}

TEST_P(SessionCipherTest, OpeningFollowsTheReplayLengthAndKindRules)
{
    const auto sender = handshake.controller();
    const Bytes empty = sender->seal(SessionPayloadKind::sessionHeartbeat, {}); // sequence 1
    const Bytes second = sender->seal(SessionPayloadKind::fileChunk, asBytes("chunk"));
    ASSERT_EQ(empty.size(), 37U);

    // Comes from a separate handshake of the other version with the same kind and payload. Its
    // size equals that of the genuine packet, so length cannot be what gives it away.
    const auto otherSender = Handshake::make(otherVersion(GetParam())).controller();
    const Bytes foreign = otherSender->seal(SessionPayloadKind::fileChunk, asBytes("chunk"));
    ASSERT_EQ(foreign.size(), second.size()) << "both ciphers make packets of the same size";

    struct CipherStep {
        Bytes packet;
        OpenOutcome outcome;
    };
    // The table pins when a sequence number counts as used. A packet cut to 36 bytes fails without
    // using it, so the whole packet 1 still opens afterwards. A packet that authenticates but
    // carries kind 0 or 13 does use it, so the genuine packet 1 is then a replay. Gaps are
    // allowed, but going back is not: after 7, number 2 is refused.
    const struct {
        const char* name;
        std::vector<CipherStep> steps;
    } cases[] = {
        {"in order", {{empty, OpenOutcome::opened}, {second, OpenOutcome::opened}}},
        {"replayed", {{empty, OpenOutcome::opened}, {empty, OpenOutcome::replayDetected}}},
        {"reordered", {{second, OpenOutcome::opened}, {empty, OpenOutcome::replayDetected}}},
        {"36 bytes does not take the number",
            {{Bytes(empty.begin(), empty.end() - 1), OpenOutcome::decryptionFailed}, {empty, OpenOutcome::opened}}},
        {"nothing at all", {{Bytes{}, OpenOutcome::decryptionFailed}}},
        {"37 bytes, empty payload", {{empty, OpenOutcome::opened}}},
        {"kind byte 12 is the last kind", {{handshake.controllerPacket(1, 12, {}), OpenOutcome::opened}}},
        {"kind byte 0 takes the number",
            {{handshake.controllerPacket(1, 0, {}), OpenOutcome::decryptionFailed},
                {empty, OpenOutcome::replayDetected}}},
        {"kind byte 13 takes the number",
            {{handshake.controllerPacket(1, 13, asBytes("x")), OpenOutcome::decryptionFailed},
                {empty, OpenOutcome::replayDetected}}},
        {"a packet of the other cipher", {{foreign, OpenOutcome::decryptionFailed}}},
        {"a later number after a gap",
            {{handshake.controllerPacket(7, 3, {}), OpenOutcome::opened}, {second, OpenOutcome::replayDetected}}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // A new receiver for each case, since the highest number accepted is state that would
        // spill into the next one.
        const auto receiver = handshake.host();
        for (std::size_t i = 0; i < item.steps.size(); ++i) {
            SCOPED_TRACE(i);
            // Made anew for each step, so a step that fails cannot be hidden by the content of an
            // earlier one.
            OpenedPayload opened{};
            EXPECT_EQ(openOutcome(*receiver, item.steps[i].packet, &opened), item.steps[i].outcome);
            // Matches by content, so the checks apply to the heartbeat packet and not to other
            // packets that open.
            if (item.steps[i].outcome == OpenOutcome::opened && item.steps[i].packet == empty) {
                EXPECT_EQ(opened.kind, SessionPayloadKind::sessionHeartbeat);
                EXPECT_TRUE(opened.payload.empty());
            }
        }
    }
}

TEST_P(SessionCipherTest, AnyFlippedBitIsRefused)
{
    const auto sender = handshake.controller();
    const Bytes first = sender->seal(SessionPayloadKind::qualityChange, asBytes("q"));
    const Bytes second = sender->seal(SessionPayloadKind::clipboardText, asBytes("sixteen bytes!!!"));
    // The packet has 16 + 37 = 53 bytes, so 424 variants are tried, covering the number, the
    // nonce, the ciphertext and the tag.
    for (std::size_t bit = 0; bit < second.size() * 8; ++bit) {
        Bytes flipped = second;
        flipped[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
        // A flipped bit in the number can make it one already seen (2 becomes 0); any other
        // change fails authentication.
        const bool inSequence = bit / 8 < 8;
        // Number 2 with one bit changed is at most 1 in a single case, when the bit of value 2 is
        // cleared and 0 results. Changing the lowest bit gives 3, which is new but no longer
        // matches the authenticated header.
        const bool notNew = inSequence && readBigEndian<std::uint64_t>(flipped) <= 1;
        // Opening the first packet on a fresh receiver gives every bit the same starting point: 1
        // is the last number accepted.
        const auto receiver = handshake.host();
        ASSERT_EQ(openOutcome(*receiver, first), OpenOutcome::opened);
        ASSERT_EQ(openOutcome(*receiver, flipped), notNew ? OpenOutcome::replayDetected : OpenOutcome::decryptionFailed)
            << "bit " << bit;
    }
}

TEST_P(SessionCipherTest, AnUnreadablePeerEphemeralKeyIsRefused)
{
    const Bytes good = handshake.hostEphemeral.publicKey();
    std::vector<std::pair<const char*, Bytes>> invalid;
    if (GetParam() == Version::v1) {
        invalid = {{"31 bytes", Bytes(good.begin(), good.end() - 1)},
            {"33 bytes",
                [&] {
                    Bytes longer = good;
                    longer.push_back(9);
                    return longer;
                }()},
            {"empty", {}}};
    } else {
        Bytes compressed(good.begin(), good.begin() + 33);
        // A compressed point is x behind a prefix of 0x02 for an even y or 0x03 for an odd one. It
        // names the very same key, so it is refused for its form alone.
        compressed[0] = static_cast<std::uint8_t>(0x02 | (good.back() & 1));
        Bytes offCurve = good;
        // For a given x only y and p - y lie on the curve, so changing the lowest bit of y leaves
        // it.
        offCurve.back() ^= 1;
        invalid = {{"64 bytes without the leading 0x04", Bytes(good.begin() + 1, good.end())},
            {"65 bytes off the curve", offCurve}, {"compressed point", compressed}, {"point at infinity", Bytes{0x00}},
            {"empty", {}}};
        ASSERT_TRUE(crypto::P256PrivateKey::isValidPublicKey(good));
    }
    for (const auto& [name, key] : invalid) {
        SCOPED_TRACE(name);
        try {
            // The key is checked while the cipher is constructed, so no cipher with an invalid
            // peer key ever comes into being.
            handshake.controller(key);
            ADD_FAILURE() << "accepted";
        } catch (const CryptoError& error) {
            EXPECT_EQ(error, CryptoError::invalidPublicKey());
            EXPECT_STREQ(error.what(), "Invalid peer cryptographic public key.");
        }
    }
    if (GetParam() == Version::v1) {
        // A small-order point reads as a key; the agreement's own failure is passed on.
        EXPECT_THROW(handshake.controller(Bytes(32, 0)), crypto::OpenSslError);
    }
}

// A party in the middle hands each side its own ephemeral key. Without the ephemeral keys in
// the transcript both sides would still hash the same transcript and every check would pass.
TEST_P(SessionCipherTest, APartyInTheMiddleSwappingEphemeralKeysFailsEverySignature)
{
    // These stand for the keys the party in the middle would present to each side. Their private
    // halves are not needed, as the transcript covers public keys only.
    const Bytes attackerToHost = EphemeralKey::make(GetParam()).publicKey();
    const Bytes attackerToController = EphemeralKey::make(GetParam()).publicKey();
    // Here an empty optional means that the side received the peer's real key. The first row must
    // pass every check, which shows that the failures in the others come from the swap.
    const struct {
        const char* name;
        std::optional<Bytes> hostReceives;
        std::optional<Bytes> controllerReceives;
    } cases[] = {
        {"honest exchange", {}, {}},
        {"controller's key swapped", attackerToHost, {}},
        {"host's key swapped", {}, attackerToController},
        {"both swapped", attackerToHost, attackerToController},
    };
    const Version version = GetParam();
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // With both keys swapped, the host hashes the first foreign key beside its own, and the
        // controller hashes its own beside the second. One swap or two, the hashes differ, so this
        // single flag predicts every check below.
        const bool honest = !item.hostReceives && !item.controllerReceives;
        const auto host = handshake.host(item.hostReceives);
        const auto controller = handshake.controller(item.controllerReceives);

        // The host signs the hash it computed itself, and the controller verifies against its own.
        // The signature is genuine in every row; what can differ is the data.
        const Bytes hostSignature = handshake.hostIdentity.sign(host->transcriptHash());
        EXPECT_EQ(SigningKey::verify(
                      version, handshake.hostIdentity.publicKey(), hostSignature, controller->transcriptHash()),
            honest);
        const Bytes controllerSignature = handshake.controllerIdentity.sign(controller->transcriptHash());
        EXPECT_EQ(SigningKey::verify(
                      version, handshake.controllerIdentity.publicKey(), controllerSignature, host->transcriptHash()),
            honest);
        EXPECT_EQ(host->transcriptHash() == controller->transcriptHash(), honest);
        // Codes are compared only in the honest row. They have six digits, so two different
        // transcripts can show the same one by chance.
        if (honest) {
            EXPECT_EQ(host->sasCode(), controller->sasCode());
        }
    }
}

TEST_P(SessionCipherTest, APassphraseProofIsBoundToTheKeyExchange)
{
    // The store is memory-only, so the passphrase data leaves nothing behind on the machine.
    DeviceIdentityManager hostIdentity(std::make_shared<KeychainStore>("test.proof", true));
    const std::string passphrase = "unattended access phrase";
    hostIdentity.setUnattendedPassphrase(passphrase);
    // There is a salt to dereference only because the passphrase was set just before.
    const Bytes salt = *hostIdentity.unattendedSalt();

    // This host received a foreign ephemeral key while the controller kept the real one, so their
    // transcript hashes differ.
    const auto host = handshake.host(EphemeralKey::make(GetParam()).publicKey());
    const auto controller = handshake.controller();
    const Bytes proof = DeviceIdentityManager::computeUnattendedProof(passphrase, salt, controller->transcriptHash());
    EXPECT_FALSE(hostIdentity.verifyUnattendedProof(proof, host->transcriptHash()));
    // The same proof passes against the hash of an undisturbed host, so the passphrase and salt
    // were right and the refusal above is due to the transcript.
    EXPECT_TRUE(hostIdentity.verifyUnattendedProof(proof, handshake.host()->transcriptHash()));
}

TEST_P(SessionCipherTest, ThreadsSealingUnderOneLockDeliverEveryPacketInOrder)
{
    const auto controller = handshake.controller();
    const auto host = handshake.host();
    constexpr int threads = 4;
    constexpr int packetsPerThread = 250;

    std::mutex sendLock; // the engine's packet send lock
    std::vector<Bytes> transport;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < packetsPerThread; ++i) {
                // The payload names its sender: one byte for the thread, then a four-byte counter.
                Bytes payload{static_cast<std::uint8_t>(t)};
                appendBigEndian(payload, static_cast<std::uint32_t>(i));
                // Held across both sealing and queueing. If the lock were released in between, a
                // thread with a later number could queue first, and the host would refuse the
                // earlier packet as a replay.
                std::lock_guard lock(sendLock);
                transport.push_back(controller->seal(SessionPayloadKind::inputEvent, payload));
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }

    ASSERT_EQ(transport.size(), static_cast<std::size_t>(threads * packetsPerThread));
    // A missing entry starts at 0, which is also the first counter value each thread sends.
    std::map<int, int> nextFromThread;
    for (const Bytes& packet : transport) {
        // Packets are opened in queue order, and one out of sequence would throw here and fail the
        // test.
        const auto opened = host->open(packet);
        const int thread = opened.payload[0];
        EXPECT_EQ(static_cast<int>(readBigEndian<std::uint32_t>(ByteView(opened.payload).subspan(1))),
            nextFromThread[thread]++);
    }
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(nextFromThread[t], packetsPerThread);
    }
}

TEST_P(SessionCipherTest, ConcurrentSealsNeverShareASequenceNumber)
{
    const auto controller = handshake.controller();
    constexpr int threads = 4;
    constexpr int packetsPerThread = 200;
    // Sized before the threads start. Each thread appends to its own inner vector, so recording
    // needs no lock and seal() is the only thing they share.
    std::vector<std::vector<std::uint64_t>> seen(threads);
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < packetsPerThread; ++i) {
                seen[static_cast<std::size_t>(t)].push_back(
                    readBigEndian<std::uint64_t>(controller->seal(SessionPayloadKind::fileChunk, Bytes(64, 1))));
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    std::set<std::uint64_t> all;
    for (const auto& numbers : seen) {
        all.insert(numbers.begin(), numbers.end());
    }
    // Duplicates would shrink the set below 800. Together with a smallest value of 1 and a largest
    // of 800, this shows that no number was shared or skipped.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * packetsPerThread));
    EXPECT_EQ(*all.begin(), 1U);
    EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(threads * packetsPerThread));
}

TEST(SessionCipherLabels, AreDistinctAsciiOfTheirLengths)
{
    const std::string_view labels[] = {
        SessionCipher::transcriptLabel,
        SessionCipher::controllerToHostLabel,
        SessionCipher::hostToControllerLabel,
        SessionCipher::sasLabel,
        WebCompatSessionCipher::transcriptLabel,
        WebCompatSessionCipher::controllerToHostLabel,
        WebCompatSessionCipher::hostToControllerLabel,
        WebCompatSessionCipher::sasLabel,
    };
    // The labels keep values derived from one shared secret apart. If two were equal, the two
    // directions, for instance, could end up with the same key.
    EXPECT_EQ(std::set<std::string_view>(std::begin(labels), std::end(labels)).size(), std::size(labels));
    for (const auto label : labels) {
        EXPECT_TRUE(std::all_of(label.begin(), label.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) << label;
    }
}

// The remainder is padded with zeros to six digits. 16,909,060 leaves 909,060 and prints as "909
// 060", 42 prints as "000 042", and the largest 32-bit value, 4,294,967,295, leaves 967,295.
TEST(SasCode, IsTheNumberModuloAMillionInTwoGroupsOfThree)
{
    const struct {
        std::uint32_t number;
        const char* text;
    } cases[] = {
        {0x01020304, "909 060"}, // 16,909,060
        {0, "000 000"},
        {42, "000 042"},
        {3'000'000, "000 000"},
        {999'999, "999 999"},
        {0xffffffff, "967 295"},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(formatSasCode(item.number), item.text) << item.number;
    }
}

// A DER encoding of a raw r || s signature, as other platforms' ECDSA APIs produce.
Bytes derSignature(ByteView raw)
{
    const auto integer = [](ByteView value) {
        // DER wants the shortest form of an integer, so leading zero bytes go, but one byte stays
        // so that zero can still be written. 00 00 7f becomes 02 01 7f.
        while (value.size() > 1 && value[0] == 0) {
            value = value.subspan(1);
        }
        Bytes out{0x02};
        // DER integers are signed, so a first byte of 0x80 or more needs a zero byte in front to
        // stay positive. A full 32-byte value of that kind is stored with length 33.
        const bool pad = (value[0] & 0x80) != 0;
        out.push_back(static_cast<std::uint8_t>(value.size() + (pad ? 1 : 0)));
        if (pad) {
            out.push_back(0);
        }
        out.insert(out.end(), value.begin(), value.end());
        return out;
    };
    Bytes body = integer(raw.first(32));
    const Bytes s = integer(raw.subspan(32));
    body.insert(body.end(), s.begin(), s.end());
    // One length byte is enough: two integers of at most 2 + 33 bytes make 70, below the 128 where
    // the long form begins.
    Bytes der{0x30, static_cast<std::uint8_t>(body.size())};
    der.insert(der.end(), body.begin(), body.end());
    return der;
}

TEST(WebCompatSignature, OnlyARawSignatureOfTheDataUnderTheKeyVerifies)
{
    const auto key = crypto::P256PrivateKey::generate();
    const Bytes publicKey = key.publicKeyX963();
    const Bytes data = toBytes("transcript hash");
    const Bytes signature = key.signRaw(data);
    // Establishes that the untouched signature, data and key are accepted. The rows below each
    // change one of the three, so a refusal can be put down to that change.
    ASSERT_TRUE(WebCompatSessionCipher::verifyP256Signature(signature, data, publicKey));

    Bytes compressedKey(publicKey.begin(), publicKey.begin() + 33);
    // The same key in compressed form, with the prefix taken from the parity of y.
    compressedKey[0] = static_cast<std::uint8_t>(0x02 | (publicKey.back() & 1));
    const Bytes otherKey = crypto::P256PrivateKey::generate().publicKeyX963();
    const struct {
        const char* name;
        Bytes signature;
        Bytes data;
        Bytes publicKey;
    } refused[] = {
        {"DER signature", derSignature(signature), data, publicKey},
        {"other data", signature, toBytes("transcript hasH"), publicKey},
        {"other key", signature, data, otherKey},
        {"compressed key", signature, data, compressedKey},
        {"key without 0x04", signature, data, Bytes(publicKey.begin() + 1, publicKey.end())},
        {"63-byte signature", Bytes(signature.begin(), signature.end() - 1), data, publicKey},
        {"zero r and s", Bytes(64, 0), data, publicKey},
        {"empty key", signature, data, {}},
    };
    for (const auto& item : refused) {
        SCOPED_TRACE(item.name);
        // Malformed input has to come back as false: an exception would fail this test just as an
        // acceptance would.
        EXPECT_FALSE(WebCompatSessionCipher::verifyP256Signature(item.signature, item.data, item.publicKey));
    }
}

} // namespace
} // namespace zr
