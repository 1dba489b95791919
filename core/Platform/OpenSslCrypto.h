#pragma once

// Thin RAII layer over OpenSSL 3 for the primitives the identity, the passphrase and the
// session ciphers need. No OpenSSL handle leaves this layer: keys are small value types
// that share one immutable EVP_PKEY, and AEAD contexts stay inside AeadKey.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Support/Bytes.h"
#include "Support/ThreadSafety.h"

// OpenSSL's opaque handle types, declared here so that its headers stay out of ours.
struct evp_pkey_st;
struct evp_cipher_ctx_st;

namespace zr::crypto {

// A failure inside OpenSSL (key generation, signing, key agreement, AEAD set-up). Carries
// OpenSSL's own reason text; it is passed on unchanged to whoever asked.
class OpenSslError : public std::runtime_error {
public:
    explicit OpenSslError(const std::string& operation);
};

// Overwrites memory that held a secret, in a way the compiler cannot drop.
void secureWipe(std::span<std::uint8_t> bytes);
inline void secureWipe(Bytes& bytes)
{
    secureWipe(std::span<std::uint8_t>(bytes));
}

// A byte buffer for secrets (shared secrets, derived keys, seeds): wiped when it dies.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size) { }
    explicit SecretBytes(Bytes bytes) : bytes_(std::move(bytes)) { }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes() { secureWipe(bytes_); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    ByteView view() const { return bytes_; }
    std::span<std::uint8_t> span() { return bytes_; }

private:
    Bytes bytes_;
};

// Comparison whose running time depends only on the lengths: different lengths are unequal
// at once, equal lengths are compared over every byte.
bool constantTimeEqual(ByteView a, ByteView b);

// Cryptographically secure random bytes: OpenSSL's generator, and the kernel's getrandom(2)
// when OpenSSL reports a failure. When both fail the process aborts: a predictable key or
// nonce is worse than no program.
Bytes randomBytes(std::size_t count);

Bytes sha256(ByteView data);

// SHA-256 over data that arrives in pieces (a file read or received chunk by chunk).
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(Sha256Hasher&&) noexcept;
    Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    void update(ByteView data);
    // The 32-byte digest; the hasher starts over afterwards.
    Bytes finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};
Bytes hmacSha256(ByteView key, ByteView data);
// HKDF (RFC 5869) with SHA-256.
SecretBytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length);
// PBKDF2 (RFC 8018) with HMAC-SHA256; nothing when OpenSSL refuses the parameters.
std::optional<SecretBytes> pbkdf2HmacSha256(
    ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length);

namespace detail {
using PkeyHandle = std::shared_ptr<evp_pkey_st>;
}

// An Ed25519 signing key. Copies share the same immutable key.
class Ed25519PrivateKey {
public:
    static constexpr std::size_t rawSize = 32;
    static constexpr std::size_t publicKeySize = 32;
    static constexpr std::size_t signatureSize = 64;

    static Ed25519PrivateKey generate();
    // The key of a 32-byte seed; nothing for any other length.
    static std::optional<Ed25519PrivateKey> fromRaw(ByteView seed);

    // The 32-byte seed. The caller wipes it when done.
    SecretBytes rawRepresentation() const;
    Bytes publicKeyRaw() const;
    Bytes sign(ByteView data) const;

    // True only when the key reads as a 32-byte Ed25519 key and the signature checks out.
    static bool verify(ByteView publicKey, ByteView signature, ByteView data);

private:
    explicit Ed25519PrivateKey(detail::PkeyHandle key) : key_(std::move(key)) { }
    detail::PkeyHandle key_;
};

// An X25519 key-agreement key.
class X25519PrivateKey {
public:
    static constexpr std::size_t publicKeySize = 32;

    static X25519PrivateKey generate();
    static std::optional<X25519PrivateKey> fromRaw(ByteView scalar);

    Bytes publicKeyRaw() const;
    // Every 32-byte string is an X25519 public key; nothing else is.
    static bool isValidPublicKey(ByteView publicKey);
    // Throws OpenSslError when the agreement fails: for a peer key that is no key, and for
    // a small-order peer point, whose all-zero secret OpenSSL refuses.
    SecretBytes sharedSecret(ByteView peerPublicKey) const;

private:
    explicit X25519PrivateKey(detail::PkeyHandle key) : key_(std::move(key)) { }
    detail::PkeyHandle key_;
};

// A NIST P-256 key, for ECDH and for ECDSA with SHA-256. Public keys travel in the X9.63
// uncompressed form (0x04 || X || Y, 65 bytes); signatures as raw r || s (64 bytes).
class P256PrivateKey {
public:
    static constexpr std::size_t publicKeySize = 65;
    static constexpr std::size_t rawSignatureSize = 64;

    static P256PrivateKey generate();
    // The key of a 32-byte big-endian scalar in [1, n-1]; nothing otherwise.
    static std::optional<P256PrivateKey> fromRawScalar(ByteView scalar);

    Bytes publicKeyX963() const;
    // The 32-byte x-coordinate of the shared point. Throws OpenSslError when OpenSSL
    // refuses; the caller checks the peer key first with isValidPublicKey.
    SecretBytes sharedSecret(ByteView peerPublicKeyX963) const;
    // ECDSA with SHA-256 over data, as raw r || s.
    Bytes signRaw(ByteView data) const;

    // Only the uncompressed form of a point on the curve is accepted.
    static bool isValidPublicKey(ByteView publicKeyX963);
    // Compressed keys, DER signatures and anything unreadable answer false.
    static bool verifyRaw(ByteView publicKeyX963, ByteView rawSignature, ByteView data);

private:
    explicit P256PrivateKey(detail::PkeyHandle key) : key_(std::move(key)) { }
    detail::PkeyHandle key_;
};

enum class AeadAlgorithm { chaCha20Poly1305, aes256Gcm };

// A 256-bit AEAD key with a 12-byte nonce and a 16-byte tag. Sealing and opening may run on
// several threads at once: each call borrows a context that already holds the key from a
// small pool, so the key schedule is computed once per context rather than per packet.
class AeadKey {
public:
    static constexpr std::size_t keySize = 32;
    static constexpr std::size_t nonceSize = 12;
    static constexpr std::size_t tagSize = 16;

    AeadKey(AeadAlgorithm algorithm, ByteView key);
    ~AeadKey();
    AeadKey(const AeadKey&) = delete;
    AeadKey& operator=(const AeadKey&) = delete;

    // Encrypts the concatenation of the plaintext parts into ciphertext (whose size is
    // their total) and writes the tag. Throws OpenSslError when OpenSSL fails. Parts are
    // fed to OpenSSL one update each; keep the first one long (a kilobyte or more) when more
    // follow: OpenSSL's Poly1305 leaves its fast path for the rest of a message after a
    // short first update.
    void seal(ByteView nonce, ByteView aad, std::span<const ByteView> plaintextParts,
        std::span<std::uint8_t> ciphertext, std::span<std::uint8_t, tagSize> tag) const;

    // Decrypts ciphertext into the concatenation of the output parts (whose total is its
    // size; the same advice on the first part holds) and checks the tag. False when the
    // packet does not authenticate; the outputs then hold nothing of use and the caller
    // discards them.
    bool open(ByteView nonce, ByteView aad, ByteView ciphertext, std::span<const std::uint8_t, tagSize> tag,
        std::span<const std::span<std::uint8_t>> plaintextParts) const;

private:
    struct ContextDeleter {
        void operator()(evp_cipher_ctx_st* context) const;
    };
    using Context = std::unique_ptr<evp_cipher_ctx_st, ContextDeleter>;

    class Lease;
    Context borrow(bool encrypt) const;
    void giveBack(bool encrypt, Context context) const;

    AeadAlgorithm algorithm_;
    SecretBytes key_;
    mutable Mutex mutex_;
    mutable std::vector<Context> encryptors_ GUARDED_BY(mutex_);
    mutable std::vector<Context> decryptors_ GUARDED_BY(mutex_);
};

} // namespace zr::crypto
