// Known-answer vectors from the standards for every primitive the ciphers and the identity
// are built on, run through our OpenSSL layer.
#include <gtest/gtest.h>

#include <array>

#include "Platform/OpenSslCrypto.h"
#include "Security/DeviceIdentityManager.h"
#include "support/Hex.h"

namespace zr {
namespace {

using test::fromHex;

// Copies the viewed bytes into an owning Bytes, so that a secret key's view can be compared with
// the Bytes that fromHex returns.
Bytes toVector(ByteView view)
{
    return {view.begin(), view.end()};
}

// Ed25519 signing uses no randomness, so the signature itself can be compared byte for byte with
// the published one, which is stricter than only verifying it.
TEST(CryptoPrimitives, Ed25519MatchesRfc8032)
{
    // All fields are hex text. An empty message string stands for a message of zero bytes, and the
    // signature literals are joined by the compiler into 128 digits, that is 64 bytes.
    struct Vector {
        const char* secret;
        const char* publicKey;
        const char* message;
        const char* signature;
    };
    const Vector vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f059"
            "5bbe2"
            "4655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
            "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4"
            "302ae"
            "eb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
            "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
            "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e971"
            "6ed28"
            "dc027beceea1ec40a"},
    };
    for (const auto& vector : vectors) {
        SCOPED_TRACE(vector.publicKey);
        const auto key = crypto::Ed25519PrivateKey::fromRaw(fromHex(vector.secret));
        // The key is dereferenced from here on, so a refused key has to end the test instead of
        // merely being recorded.
        ASSERT_TRUE(key);
        EXPECT_EQ(hexString(key->publicKeyRaw()), vector.publicKey);
        // What comes back must be the 32-byte secret that went in, not a key expanded from it,
        // because that is the form fromRaw accepts again.
        EXPECT_EQ(toVector(key->rawRepresentation().view()), fromHex(vector.secret));
        const Bytes message = fromHex(vector.message);
        EXPECT_EQ(hexString(key->sign(message)), vector.signature);
        // Verification works from raw bytes alone and takes the signature first, then the message,
        // then the public key. It uses the published signature, so a fault shared by signing and
        // verifying cannot hide here.
        EXPECT_TRUE(DeviceIdentityManager::verify(fromHex(vector.signature), message, fromHex(vector.publicKey)));
    }
}

TEST(CryptoPrimitives, X25519MatchesRfc7748)
{
    // Section 5.2, first vector: a scalar applied to a u-coordinate.
    const auto scalar = crypto::X25519PrivateKey::fromRaw(
        fromHex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"));
    ASSERT_TRUE(scalar);
    // This scalar is not clamped yet, so the result also proves the clamping X25519 asks for: the
    // first byte a5 counts as a0 (low three bits cleared) and the last byte c4 as 44 (top bit
    // cleared, the next one set).
    EXPECT_EQ(
        hexString(
            scalar->sharedSecret(fromHex("e6dcad28f1175b21a1e7bb964e9fa36807245db1ba4e327d319666a86bdd3fcc")).view()),
        "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

    // Section 6.1: Alice and Bob agree on one secret.
    const auto alice = crypto::X25519PrivateKey::fromRaw(
        fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    const auto bob = crypto::X25519PrivateKey::fromRaw(
        fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    ASSERT_TRUE(alice && bob);
    EXPECT_EQ(hexString(alice->publicKeyRaw()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hexString(bob->publicKeyRaw()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    // Each side combines its own private key with the other's public key. Both orders are checked
    // against the published value, since two equal but wrong results would still agree with each
    // other.
    EXPECT_EQ(hexString(alice->sharedSecret(bob->publicKeyRaw()).view()), shared);
    EXPECT_EQ(hexString(bob->sharedSecret(alice->publicKeyRaw()).view()), shared);

    // A small-order point would give the all-zero secret; the agreement refuses it.
    EXPECT_THROW(alice->sharedSecret(Bytes(32, 0)), crypto::OpenSslError);
}

TEST(CryptoPrimitives, HkdfSha256MatchesRfc5869)
{
    const Bytes ikm(22, 0x0b);
    // Asking for 42 bytes takes HKDF past one SHA-256 output of 32: the expansion needs a second
    // round and keeps only 10 bytes of it.
    EXPECT_EQ(
        hexString(
            crypto::hkdfSha256(ikm, fromHex("000102030405060708090a0b0c"), fromHex("f0f1f2f3f4f5f6f7f8f9"), 42).view()),
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // Test case 3: no salt and no info.
    EXPECT_EQ(hexString(crypto::hkdfSha256(ikm, {}, {}, 42).view()),
        "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(CryptoPrimitives, HmacSha256MatchesRfc4231)
{
    // The digest comes out right only if the terminating zeros of the literals stay out: the key
    // is 4 bytes and the message 28.
    EXPECT_EQ(hexString(crypto::hmacSha256(asBytes("Jefe"), asBytes("what do ya want for nothing?"))),
        "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(CryptoPrimitives, ChaCha20Poly1305MatchesRfc8439)
{
    // Builds the key 80 81 82 ... 9f from the standard's example, 32 consecutive byte values.
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    const Bytes nonce = fromHex("070000004041424344454647");
    const Bytes aad = fromHex("50515253c0c1c2c3c4c5c6c7");
    const std::string_view plaintext
        = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for "
          "the future, sunscreen would be it.";
    // The text is 114 bytes long, one full 64-byte ChaCha20 block and 50 bytes of a second, so
    // both the block change and a partial block are covered. The ciphertext has the same length;
    // the tag is kept apart from it.
    const Bytes expected = fromHex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
                                   "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
                                   "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
                                   "3ff4def08e4b7a9de576d26586cec64b6116");
    const Bytes expectedTag = fromHex("1ae10b594f09e26a7e902ecbd0600691");

    const crypto::AeadKey aead(crypto::AeadAlgorithm::chaCha20Poly1305, key);
    std::array<std::uint8_t, 16> tag{};
    Bytes ciphertext(plaintext.size());
    const std::array<ByteView, 1> whole{asBytes(plaintext)};
    // The caller provides the room: ciphertext is already as long as the plaintext, and the tag
    // goes to its own 16-byte array.
    aead.seal(nonce, aad, whole, ciphertext, tag);
    EXPECT_EQ(ciphertext, expected);
    EXPECT_EQ(Bytes(tag.begin(), tag.end()), expectedTag);

    // Fed in two pieces, as the ciphers feed the head of a packet and the rest.
    const std::array<ByteView, 2> pieces{asBytes(plaintext).first(10), asBytes(plaintext).subspan(10)};
    // Wipes the result of the first seal, which would otherwise satisfy the comparison even if the
    // second call wrote nothing.
    std::fill(ciphertext.begin(), ciphertext.end(), 0);
    // The cut at byte 10 lies inside the first 64-byte block, so the keystream has to run on from
    // one piece to the next. Restarting it for the second piece would change everything from byte
    // 10 on.
    aead.seal(nonce, aad, pieces, ciphertext, tag);
    EXPECT_EQ(ciphertext, expected);
    EXPECT_EQ(Bytes(tag.begin(), tag.end()), expectedTag);

    // Opened into two pieces, as the ciphers take the head of a packet apart.
    Bytes head(10);
    Bytes rest(plaintext.size() - head.size());
    // The spans point into head and rest, whose sizes of 10 and 104 add up to the 114 bytes of
    // ciphertext. Neither vector may be resized while out is in use.
    const std::array<std::span<std::uint8_t>, 2> out{std::span<std::uint8_t>(head), std::span<std::uint8_t>(rest)};
    ASSERT_TRUE(aead.open(nonce, aad, expected, tag, out));
    Bytes joined = head; // not `head` itself: `out` still points into it
    joined.insert(joined.end(), rest.begin(), rest.end());
    EXPECT_EQ(asText(joined), plaintext);

    // One flipped bit in the tag must make open report failure. The output buffers are not looked
    // at afterwards, as their content means nothing without a matching tag.
    tag[0] ^= 1;
    EXPECT_FALSE(aead.open(nonce, aad, expected, tag, out));
}

TEST(CryptoPrimitives, Aes256GcmMatchesPublishedVectors)
{
    // Test cases 13 and 14 of McGrew and Viega's GCM paper: zero key and zero IV.
    const crypto::AeadKey aead(crypto::AeadAlgorithm::aes256Gcm, Bytes(32, 0));
    const Bytes nonce(12, 0);
    std::array<std::uint8_t, 16> tag{};

    // With no parts and no additional data there is nothing to encrypt, yet a tag is still due.
    // The empty ciphertext span must be accepted.
    aead.seal(nonce, {}, {}, {}, tag);
    EXPECT_EQ(hexString(tag), "530f8afbc74536b9a963b4f1c4cb738b");

    const Bytes zeros(16, 0);
    // Encrypting sixteen zero bytes yields the keystream block itself, so a wrong starting counter
    // shows directly in the ciphertext.
    const std::array<ByteView, 1> parts{zeros};
    Bytes ciphertext(16);
    aead.seal(nonce, {}, parts, ciphertext, tag);
    EXPECT_EQ(hexString(ciphertext), "cea7403d4d606b6e074ec5d3baf39d18");
    EXPECT_EQ(hexString(tag), "d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(CryptoPrimitives, Pbkdf2HmacSha256MatchesPublishedVectors)
{
    struct Vector {
        std::string_view password;
        std::string_view salt;
        std::uint32_t iterations;
        std::size_t length;
        const char* expected;
    };
    // The first two rows differ only in the iteration count. The third asks for 40 bytes, more
    // than the 32 of one SHA-256 output, so a second block is derived and cut to 8 bytes.
    const Vector vectors[] = {
        {"password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
        {"password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
            "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
    };
    for (const auto& vector : vectors) {
        SCOPED_TRACE(vector.expected);
        EXPECT_EQ(hexString(DeviceIdentityManager::pbkdf2SHA256(
                      vector.password, asBytes(vector.salt), vector.iterations, vector.length)),
            vector.expected);
    }
    // Parameters PBKDF2 cannot run with are a derivation failure, not a crash or an empty key.
    EXPECT_THROW(DeviceIdentityManager::pbkdf2SHA256("password", asBytes("salt"), 0, 32), CryptoError);
    // The call above has a valid length and no iterations, this one the reverse, so each parameter
    // is shown to be refused on its own.
    EXPECT_THROW(DeviceIdentityManager::pbkdf2SHA256("password", asBytes("salt"), 1, 0), CryptoError);
}

TEST(CryptoPrimitives, P256KeyAndRawSignatureMatchRfc6979)
{
    // Appendix A.2.5: the P-256 key and its deterministic SHA-256 signature of "sample".
    const auto key = crypto::P256PrivateKey::fromRawScalar(
        fromHex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721"));
    ASSERT_TRUE(key);
    // Uncompressed point form: the marker byte 04, then x and y with 32 bytes each, 65 bytes in
    // all.
    const Bytes publicKey = fromHex("04"
                                    "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
                                    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
    EXPECT_EQ(key->publicKeyX963(), publicKey);
    const Bytes signature = fromHex("efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
                                    "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
    EXPECT_TRUE(crypto::P256PrivateKey::verifyRaw(publicKey, signature, asBytes("sample")));
    EXPECT_FALSE(crypto::P256PrivateKey::verifyRaw(publicKey, signature, asBytes("samplE")));

    // Our own signatures are raw r || s and verify under the same key.
    const Bytes ours = key->signRaw(asBytes("sample"));
    // Only the size and the verification are checked, so the test holds whether or not signing is
    // deterministic. Both halves keep their leading zeros, which is why the size is fixed at 32 +
    // 32.
    EXPECT_EQ(ours.size(), 64U);
    EXPECT_TRUE(crypto::P256PrivateKey::verifyRaw(publicKey, ours, asBytes("sample")));

    // Scalars outside [1, n-1] are no keys.
    EXPECT_FALSE(crypto::P256PrivateKey::fromRawScalar(Bytes(32, 0)));
    // Read as a number, 32 bytes of ff are larger than the group order n.
    EXPECT_FALSE(crypto::P256PrivateKey::fromRawScalar(Bytes(32, 0xff)));
    // This value would be in range; it is refused for being 31 bytes long instead of 32.
    EXPECT_FALSE(crypto::P256PrivateKey::fromRawScalar(Bytes(31, 1)));
}

// Checks the answers only, not the time taken. The differing byte is placed last, then first, so a
// comparison that skips either end is caught.
TEST(CryptoPrimitives, ConstantTimeEqualComparesLengthAndEveryByte)
{
    EXPECT_TRUE(DeviceIdentityManager::constantTimeEqual({}, {}));
    EXPECT_TRUE(DeviceIdentityManager::constantTimeEqual(asBytes("abc"), asBytes("abc")));
    EXPECT_FALSE(DeviceIdentityManager::constantTimeEqual(asBytes("abc"), asBytes("abd")));
    EXPECT_FALSE(DeviceIdentityManager::constantTimeEqual(asBytes("xbc"), asBytes("abc")));
    // One input is a prefix of the other, so comparing just the common length would wrongly call
    // them equal.
    EXPECT_FALSE(DeviceIdentityManager::constantTimeEqual(asBytes("abc"), asBytes("abcd")));
    EXPECT_FALSE(DeviceIdentityManager::constantTimeEqual(asBytes(""), asBytes("a")));
}

} // namespace
} // namespace zr
