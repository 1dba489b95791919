/*
 * Wraps OpenSSL for random bytes, SHA-256, HMAC, key derivation, Ed25519, X25519, P-256 and AEAD
 * encryption. Raw OpenSSL handles go into owners that free them on early returns and exceptions,
 * and key bytes pass a size check before they are imported. Two styles of failure run through the
 * code: operations that cannot go on throw OpenSslError, which takes its text from the thread's
 * error queue and empties it, while checks of given keys and signatures answer false or none and
 * clear the queue. AeadKey keeps contexts with the key already set in two pools behind a mutex,
 * and seal() and open() borrow one per call through Lease.
 */
#include "Platform/OpenSslCrypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zr::crypto {

namespace {

// The shared I/O pools' threads are never joined, so one of them may still be releasing a TLS
// object while the process exits; OpenSSL's exit-time clean-up would free its locks under that
// thread. The exit returns all of it anyway. This must be OpenSSL's first initialisation to count.
bool keepOpenSslUntilExit() noexcept
{
    return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}
// The constant is there for the call in its initialiser, which runs during static initialisation,
// whereas the algorithm fetches below wait for their first use.
[[maybe_unused]] const bool openSslKeptUntilExit = keepOpenSslUntilExit();

// The free function is part of the type, so the deleter carries no data and the owning pointer
// stays the size of a plain one.
template <auto Free> struct Deleter {
    template <class T> void operator()(T* handle) const { Free(handle); }
};

using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP_free>>;
using EcPointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;

// OPENSSL_free is a macro and cannot be a template argument of Deleter; this function can.
void freeOpenSslBuffer(unsigned char* buffer)
{
    OPENSSL_free(buffer);
}

// Takes over the caller's reference: the handle frees the key, so a key must be adopted once and
// not freed by hand.
detail::PkeyHandle adopt(EVP_PKEY* key)
{
    return detail::PkeyHandle(key, EVP_PKEY_free);
}

// OpenSSL reads through its pointers even for zero lengths in a few places; an empty view
// may carry a null pointer, so hand it a real address instead.
const unsigned char* bytesOf(ByteView view)
{
    static const unsigned char empty = 0;
    return view.empty() ? &empty : view.data();
}

// Algorithms are fetched once: an implicit fetch on every packet costs a provider look-up
// under a global lock.
const EVP_MD* sha256Digest()
{
    // The static is initialised once even when several threads arrive together. A failed fetch is
    // remembered as null, so later calls throw as well instead of trying again.
    static const std::unique_ptr<EVP_MD, Deleter<EVP_MD_free>> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    if (!md) {
        throw OpenSslError("SHA-256 unavailable");
    }
    return md.get();
}

const EVP_CIPHER* aeadCipher(AeadAlgorithm algorithm)
{
    using CipherPtr = std::unique_ptr<EVP_CIPHER, Deleter<EVP_CIPHER_free>>;
    // The first call fetches both ciphers whichever is asked for, but the check below looks just
    // at the requested one: one that is unavailable does not stop the use of the other.
    static const CipherPtr chacha(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr));
    static const CipherPtr gcm(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    const EVP_CIPHER* cipher = algorithm == AeadAlgorithm::chaCha20Poly1305 ? chacha.get() : gcm.get();
    if (cipher == nullptr) {
        throw OpenSslError("AEAD cipher unavailable");
    }
    return cipher;
}

EVP_KDF* hkdfAlgorithm()
{
    static const std::unique_ptr<EVP_KDF, Deleter<EVP_KDF_free>> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) {
        throw OpenSslError("HKDF unavailable");
    }
    return kdf.get();
}

// A check that answered no may leave entries in the thread's error queue; they must not be
// reported later as the cause of an unrelated failure.
bool quietly(bool result)
{
    if (!result) {
        ERR_clear_error();
    }
    return result;
}

detail::PkeyHandle generateKey(const char* type, const char* parameter = nullptr)
{
    // EVP_Q_keygen is variadic and reads the extra argument by type: "EC" needs a curve name,
    // while the Ed25519 and X25519 types take none.
    EVP_PKEY* key = parameter == nullptr ? EVP_PKEY_Q_keygen(nullptr, nullptr, type)
                                         : EVP_PKEY_Q_keygen(nullptr, nullptr, type, parameter);
    if (key == nullptr) {
        throw OpenSslError(std::string("key generation (") + type + ")");
    }
    return adopt(key);
}

Bytes rawPublicKey(EVP_PKEY* key, std::size_t size)
{
    Bytes out(size);
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != size) {
        throw OpenSslError("public key export");
    }
    return out;
}

// Derives in two calls: the first, with a null output, asks for the length, and the second fills a
// buffer of that size. The peer must be a key of the same type, or setting it fails and this
// throws.
SecretBytes derive(EVP_PKEY* key, EVP_PKEY* peer)
{
    const PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    std::size_t length = 0;
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), peer) != 1
        || EVP_PKEY_derive(context.get(), nullptr, &length) != 1) {
        throw OpenSslError("key agreement");
    }
    SecretBytes secret(length);
    if (EVP_PKEY_derive(context.get(), secret.data(), &length) != 1 || length != secret.size()) {
        throw OpenSslError("key agreement");
    }
    return secret;
}

constexpr const char* p256GroupName = "prime256v1";

// Gives null, with the error queue cleared, for whatever is not a valid 65-byte point (0x04, then
// 32 bytes each of x and y). The caller decides what that means: sharedSecret() throws, while
// verifyRaw() and isValidPublicKey() answer false.
detail::PkeyHandle importP256PublicKey(ByteView publicKeyX963)
{
    // Only the uncompressed form: compressed and hybrid points are refused before OpenSSL,
    // which would otherwise accept them.
    if (publicKeyX963.size() != P256PrivateKey::publicKeySize || publicKeyX963[0] != 0x04) {
        return nullptr;
    }
    const PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!context || EVP_PKEY_fromdata_init(context.get()) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    // The constructors want pointers to non-const, hence the casts; the import just reads the
    // data. A length of 0 for the group name means that OpenSSL measures the string itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(p256GroupName), 0),
        OSSL_PARAM_construct_octet_string(
            OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(publicKeyX963.data()), publicKeyX963.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1 || key == nullptr) {
        ERR_clear_error();
        return nullptr;
    }
    // Adopted before the check, so that a refused key is freed on the way out.
    detail::PkeyHandle handle = adopt(key);
    // The import already places the point on the curve; the public check also refuses the
    // point at infinity and points outside the group.
    const PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return handle;
}

detail::PkeyHandle importX25519PublicKey(ByteView publicKey)
{
    if (publicKey.size() != X25519PrivateKey::publicKeySize) {
        return nullptr;
    }
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, publicKey.data(), publicKey.size());
    if (key == nullptr) {
        ERR_clear_error();
        return nullptr;
    }
    return adopt(key);
}

// getrandom may deliver less than asked for, or be interrupted by a signal. If 300 bytes are
// wanted and 256 arrive, out moves on by 256 and the loop asks for the other 44.
bool fillFromKernel(std::uint8_t* out, std::size_t count)
{
    while (count > 0) {
        const ssize_t got = getrandom(out, count, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        out += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace

OpenSslError::OpenSslError(const std::string& operation)
    : std::runtime_error([&] {
        std::string text = "OpenSSL failure: " + operation;
        // The oldest queued error is used, as the one nearest the cause. The queue is empty when a
        // caller throws over a wrong length, say, and then the text names just the operation.
        if (const unsigned long code = ERR_get_error(); code != 0) {
            char reason[256];
            ERR_error_string_n(code, reason, sizeof reason);
            text += " (";
            text += reason;
            text += ")";
        }
        ERR_clear_error();
        return text;
    }())
{
}

void secureWipe(std::span<std::uint8_t> bytes)
{
    if (!bytes.empty()) {
        // A plain memset on memory about to be freed may be optimised away; OPENSSL_cleanse is
        // not.
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept
{
    if (this != &other) {
        // Wiped before the move, which would otherwise release the old secret's memory with its
        // content intact. The self-assignment test above keeps this from erasing the value being
        // assigned.
        secureWipe(bytes_);
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

bool constantTimeEqual(ByteView a, ByteView b)
{
    // Unequal lengths return early, so the time taken can reveal the length but not the content:
    // CRYPTO_memcmp goes through the full length wherever the first difference lies.
    if (a.size() != b.size()) {
        return false;
    }
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Returns count random bytes or ends the process, so callers need no error path and cannot go on
// with predictable keys.
Bytes randomBytes(std::size_t count)
{
    Bytes out(count);
    std::size_t done = 0;
    bool ok = true;
    while (done < count && ok) {
        // RAND_bytes takes an int, so larger requests are split into chunks of at most INT_MAX
        // bytes.
        const std::size_t chunk = std::min<std::size_t>(count - done, INT_MAX);
        ok = RAND_bytes(out.data() + done, static_cast<int>(chunk)) == 1;
        done += ok ? chunk : 0;
    }
    if (!ok) {
        ERR_clear_error();
        // The kernel fills the whole buffer again, including chunks that RAND_bytes had already
        // completed.
        if (!fillFromKernel(out.data(), out.size())) {
            std::fputs("zorvane: no secure random source is available\n", stderr);
            std::abort();
        }
    }
    return out;
}

Bytes sha256(ByteView data)
{
    Bytes out(32);
    unsigned int length = 0;
    if (EVP_Digest(bytesOf(data), data.size(), out.data(), &length, sha256Digest(), nullptr) != 1 || length != 32) {
        throw OpenSslError("SHA-256");
    }
    return out;
}

struct Sha256Hasher::State {
    std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>> context{EVP_MD_CTX_new()};

    // Called by the constructor and again by finish(). It also catches a failed allocation of the
    // context.
    void start()
    {
        if (!context || EVP_DigestInit_ex2(context.get(), sha256Digest(), nullptr) != 1) {
            throw OpenSslError("SHA-256");
        }
    }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>())
{
    state_->start();
}

Sha256Hasher::~Sha256Hasher() = default;
// Moving takes state_ along, so a moved-from hasher must be assigned a new value before update()
// or finish() is called on it.
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(ByteView data)
{
    // An empty view may hold a null pointer and adds nothing to the digest, so it does not reach
    // OpenSSL.
    if (!data.empty() && EVP_DigestUpdate(state_->context.get(), data.data(), data.size()) != 1) {
        throw OpenSslError("SHA-256");
    }
}

Bytes Sha256Hasher::finish()
{
    Bytes out(32);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context.get(), out.data(), &length) != 1 || length != 32) {
        throw OpenSslError("SHA-256");
    }
    // Starts a new message, so the hasher can be used again; a second finish() straight away gives
    // the digest of empty input.
    state_->start();
    return out;
}

Bytes hmacSha256(ByteView key, ByteView data)
{
    Bytes out(32);
    std::size_t length = 0;
    // EVP_Q_mac returns the output pointer or null rather than 1 or 0, hence the comparison with
    // nullptr.
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, bytesOf(key), key.size(), bytesOf(data), data.size(),
            out.data(), out.size(), &length)
            == nullptr
        || length != 32) {
        throw OpenSslError("HMAC-SHA256");
    }
    return out;
}

SecretBytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length)
{
    const KdfCtxPtr context(EVP_KDF_CTX_new(hkdfAlgorithm()));
    if (!context) {
        throw OpenSslError("HKDF");
    }
    // Five places for digest, key, salt, info and the end marker, which is the fullest case; a
    // further parameter needs a larger array.
    OSSL_PARAM params[5];
    OSSL_PARAM* next = params;
    *next++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
    *next++ = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(bytesOf(inputKeyMaterial)), inputKeyMaterial.size());
    // An absent salt is HKDF's string of zeros; OpenSSL treats a missing parameter so.
    if (!salt.empty()) {
        *next++ = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
    }
    if (!info.empty()) {
        *next++ = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
    }
    *next = OSSL_PARAM_construct_end();
    SecretBytes out(length);
    // HKDF with SHA-256 yields at most 255 blocks of 32 bytes, so a length above 8160 fails here
    // and throws.
    if (EVP_KDF_derive(context.get(), out.data(), out.size(), params) != 1) {
        throw OpenSslError("HKDF");
    }
    return out;
}

std::optional<SecretBytes> pbkdf2HmacSha256(
    ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length)
{
    // The function below takes its sizes and the iteration count as int, so larger values are
    // refused before the casts could change them.
    if (password.size() > INT_MAX || salt.size() > INT_MAX || iterations > INT_MAX || length == 0 || length > INT_MAX) {
        return std::nullopt;
    }
    SecretBytes out(length);
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(bytesOf(password)), static_cast<int>(password.size()),
            bytesOf(salt), static_cast<int>(salt.size()), static_cast<int>(iterations), sha256Digest(),
            static_cast<int>(length), out.data())
        != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return out;
}

// --- Ed25519

Ed25519PrivateKey Ed25519PrivateKey::generate()
{
    return Ed25519PrivateKey(generateKey("ED25519"));
}

std::optional<Ed25519PrivateKey> Ed25519PrivateKey::fromRaw(ByteView seed)
{
    if (seed.size() != rawSize) {
        return std::nullopt;
    }
    // The seed is the whole private key: OpenSSL computes the public half from it, and
    // rawRepresentation() returns the same bytes.
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, seed.data(), seed.size());
    if (key == nullptr) {
        ERR_clear_error();
        return std::nullopt;
    }
    return Ed25519PrivateKey(adopt(key));
}

SecretBytes Ed25519PrivateKey::rawRepresentation() const
{
    SecretBytes out(rawSize);
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_private_key(key_.get(), out.data(), &length) != 1 || length != rawSize) {
        throw OpenSslError("private key export");
    }
    return out;
}

Bytes Ed25519PrivateKey::publicKeyRaw() const
{
    return rawPublicKey(key_.get(), publicKeySize);
}

Bytes Ed25519PrivateKey::sign(ByteView data) const
{
    // Ed25519 does its own hashing, so no digest is named, and it signs the message in one
    // EVP_DigestSign call rather than in pieces.
    const MdCtxPtr context(EVP_MD_CTX_new());
    Bytes signature(signatureSize);
    std::size_t length = signature.size();
    if (!context || EVP_DigestSignInit_ex(context.get(), nullptr, nullptr, nullptr, nullptr, key_.get(), nullptr) != 1
        || EVP_DigestSign(context.get(), signature.data(), &length, bytesOf(data), data.size()) != 1
        || length != signatureSize) {
        throw OpenSslError("Ed25519 signing");
    }
    return signature;
}

bool Ed25519PrivateKey::verify(ByteView publicKey, ByteView signature, ByteView data)
{
    if (publicKey.size() != publicKeySize || signature.size() != signatureSize) {
        return false;
    }
    EVP_PKEY* raw = EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, publicKey.data(), publicKey.size());
    if (raw == nullptr) {
        return quietly(false);
    }
    const detail::PkeyHandle key = adopt(raw);
    const MdCtxPtr context(EVP_MD_CTX_new());
    // The chain stops at the first step that fails. A bad signature, a failed set-up and a failed
    // allocation all give false, and quietly() then empties the error queue.
    return quietly(context
        && EVP_DigestVerifyInit_ex(context.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1
        && EVP_DigestVerify(context.get(), signature.data(), signature.size(), bytesOf(data), data.size()) == 1);
}

// --- X25519

X25519PrivateKey X25519PrivateKey::generate()
{
    return X25519PrivateKey(generateKey("X25519"));
}

std::optional<X25519PrivateKey> X25519PrivateKey::fromRaw(ByteView scalar)
{
    // Length is the sole condition: X25519 fixes certain bits of the scalar during the
    // multiplication, so there is no range to check as there is for P-256.
    if (scalar.size() != 32) {
        return std::nullopt;
    }
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, scalar.data(), scalar.size());
    if (key == nullptr) {
        ERR_clear_error();
        return std::nullopt;
    }
    return X25519PrivateKey(adopt(key));
}

Bytes X25519PrivateKey::publicKeyRaw() const
{
    return rawPublicKey(key_.get(), publicKeySize);
}

bool X25519PrivateKey::isValidPublicKey(ByteView publicKey)
{
    // No check of the point itself: with a peer key of small order the shared secret would be
    // zero, which OpenSSL reports as a failed derivation, and sharedSecret() then throws.
    return publicKey.size() == publicKeySize;
}

SecretBytes X25519PrivateKey::sharedSecret(ByteView peerPublicKey) const
{
    const detail::PkeyHandle peer = importX25519PublicKey(peerPublicKey);
    if (!peer) {
        throw OpenSslError("X25519 peer key");
    }
    return derive(key_.get(), peer.get());
}

// --- P-256

P256PrivateKey P256PrivateKey::generate()
{
    return P256PrivateKey(generateKey("EC", "P-256"));
}

std::optional<P256PrivateKey> P256PrivateKey::fromRawScalar(ByteView scalar)
{
    if (scalar.size() != 32) {
        return std::nullopt;
    }
    const EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    const BnCtxPtr bnContext(BN_CTX_new());
    const BignumPtr privateScalar(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
    if (!group || !bnContext || !privateScalar) {
        throw OpenSslError("P-256 key import");
    }
    // A private scalar must lie between 1 and the group order minus 1. Others are a fault of the
    // input and give none, while failures of OpenSSL itself in this function throw.
    if (BN_is_zero(privateScalar.get()) || BN_cmp(privateScalar.get(), EC_GROUP_get0_order(group.get())) >= 0) {
        return std::nullopt;
    }
    const EcPointPtr point(EC_POINT_new(group.get()));
    unsigned char publicKey[publicKeySize];
    // The import below wants the public key next to the private one, so it is computed here: with
    // the point and second scalar null, EC_POINT_mul multiplies the curve's generator by
    // privateScalar.
    if (!point || EC_POINT_mul(group.get(), point.get(), privateScalar.get(), nullptr, nullptr, bnContext.get()) != 1
        || EC_POINT_point2oct(
               group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, publicKey, sizeof publicKey, bnContext.get())
            != sizeof publicKey) {
        throw OpenSslError("P-256 key import");
    }
    // The builder converts the BIGNUM to the byte order that parameters use. It keeps references
    // to what is pushed, so privateScalar and publicKey must stay alive until
    // OSSL_PARAM_BLD_to_param has copied them.
    const ParamBldPtr builder(OSSL_PARAM_BLD_new());
    if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, p256GroupName, 0) != 1
        || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, privateScalar.get()) != 1
        || OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey, sizeof publicKey) != 1) {
        throw OpenSslError("P-256 key import");
    }
    const ParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    const PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1
        || EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        throw OpenSslError("P-256 key import");
    }
    return P256PrivateKey(adopt(key));
}

Bytes P256PrivateKey::publicKeyX963() const
{
    Bytes out(publicKeySize);
    std::size_t length = 0;
    // The leading byte is checked as well as the length, so the result is in the one form that
    // importP256PublicKey() accepts.
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &length)
            != 1
        || length != publicKeySize || out[0] != 0x04) {
        throw OpenSslError("P-256 public key export");
    }
    return out;
}

SecretBytes P256PrivateKey::sharedSecret(ByteView peerPublicKeyX963) const
{
    const detail::PkeyHandle peer = importP256PublicKey(peerPublicKeyX963);
    if (!peer) {
        throw OpenSslError("P-256 peer key");
    }
    return derive(key_.get(), peer.get());
}

// Signs the SHA-256 digest of the data and turns OpenSSL's DER signature into the fixed form, r
// and s as 32 bytes each.
Bytes P256PrivateKey::signRaw(ByteView data) const
{
    const MdCtxPtr context(EVP_MD_CTX_new());
    std::size_t length = 0;
    if (!context || EVP_DigestSignInit_ex(context.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(), nullptr) != 1
        || EVP_DigestSign(context.get(), nullptr, &length, bytesOf(data), data.size()) != 1) {
        throw OpenSslError("ECDSA signing");
    }
    // The first call gives an upper bound, 72 bytes for P-256, and the second sets length to the
    // bytes written, often fewer. Decoding therefore goes by length and not by der.size().
    Bytes der(length);
    if (EVP_DigestSign(context.get(), der.data(), &length, bytesOf(data), data.size()) != 1) {
        throw OpenSslError("ECDSA signing");
    }
    // d2i_ECDSA_SIG moves the pointer it is given past what it read, so it gets a copy.
    const unsigned char* cursor = der.data();
    const EcdsaSigPtr signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
    if (!signature) {
        throw OpenSslError("ECDSA signature decoding");
    }
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(signature.get(), &r, &s);
    Bytes raw(rawSignatureSize);
    // Padding on the left keeps the halves in place: an r that needs just 31 bytes is written as a
    // zero byte and those 31, and s still begins at byte 32. Both numbers belong to signature and
    // are not freed here.
    if (BN_bn2binpad(r, raw.data(), 32) != 32 || BN_bn2binpad(s, raw.data() + 32, 32) != 32) {
        throw OpenSslError("ECDSA signature encoding");
    }
    return raw;
}

bool P256PrivateKey::isValidPublicKey(ByteView publicKeyX963)
{
    return importP256PublicKey(publicKeyX963) != nullptr;
}

bool P256PrivateKey::verifyRaw(ByteView publicKeyX963, ByteView rawSignature, ByteView data)
{
    if (rawSignature.size() != rawSignatureSize) {
        return false;
    }
    const detail::PkeyHandle key = importP256PublicKey(publicKeyX963);
    if (!key) {
        return false;
    }
    // The reverse of signRaw(): the two 32-byte halves become numbers again and then DER, the form
    // EVP_DigestVerify expects.
    BignumPtr r(BN_bin2bn(rawSignature.data(), 32, nullptr));
    BignumPtr s(BN_bin2bn(rawSignature.data() + 32, 32, nullptr));
    EcdsaSigPtr signature(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes ownership just on success. r and s are released after it has returned
    // 1: earlier, a failure would leak them, and without the release they would be freed twice.
    if (!r || !s || !signature || ECDSA_SIG_set0(signature.get(), r.get(), s.get()) != 1) {
        return quietly(false);
    }
    // The signature owns r and s now.
    static_cast<void>(r.release());
    static_cast<void>(s.release());
    unsigned char* der = nullptr;
    // With der null, i2d_ECDSA_SIG allocates the buffer itself, which is why derOwner frees it
    // with OPENSSL_free.
    const int derLength = i2d_ECDSA_SIG(signature.get(), &der);
    if (derLength <= 0) {
        return quietly(false);
    }
    const std::unique_ptr<unsigned char, Deleter<freeOpenSslBuffer>> derOwner(der);
    const MdCtxPtr context(EVP_MD_CTX_new());
    return quietly(context
        && EVP_DigestVerifyInit_ex(context.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) == 1
        && EVP_DigestVerify(context.get(), der, static_cast<std::size_t>(derLength), bytesOf(data), data.size()) == 1);
}

// --- AEAD

void AeadKey::ContextDeleter::operator()(evp_cipher_ctx_st* context) const
{
    EVP_CIPHER_CTX_free(context);
}

// A context borrowed for one call. It goes back to the pool only when the call got through
// OpenSSL cleanly; a context left half-way by an error is freed instead.
class AeadKey::Lease {
public:
    Lease(const AeadKey& owner, bool encrypt) : owner_(owner), encrypt_(encrypt), context_(owner.borrow(encrypt)) { }
    ~Lease()
    {
        if (reusable_) {
            owner_.giveBack(encrypt_, std::move(context_));
        }
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    EVP_CIPHER_CTX* get() const { return context_.get(); }
    void markReusable() { reusable_ = true; }

private:
    // A reference, so a lease must end before its key does; seal() and open() keep theirs as a
    // local variable.
    const AeadKey& owner_;
    bool encrypt_;
    Context context_;
    bool reusable_ = false;
};

AeadKey::AeadKey(AeadAlgorithm algorithm, ByteView key) : algorithm_(algorithm), key_(Bytes(key.begin(), key.end()))
{
    // The key is copied before this test and kept for the object's lifetime, because borrow()
    // needs it whenever it sets up another context.
    if (key.size() != keySize) {
        throw std::invalid_argument("AEAD keys are 32 bytes");
    }
    // Fails early, at creation, when the algorithm is missing from the provider.
    static_cast<void>(aeadCipher(algorithm_));
}

AeadKey::~AeadKey() = default;

AeadKey::Context AeadKey::borrow(bool encrypt) const
{
    {
        // The lock covers just the removal from the pool. Creating a context and setting its key
        // happens outside it, so a thread that finds the pool empty does not hold up the others.
        MutexLock lock(mutex_);
        auto& pool = encrypt ? encryptors_ : decryptors_;
        if (!pool.empty()) {
            Context context = std::move(pool.back());
            pool.pop_back();
            return context;
        }
    }
    // Cipher, key and direction are set here but no nonce; seal() and open() set that for each
    // message.
    Context context(EVP_CIPHER_CTX_new());
    if (!context
        || EVP_CipherInit_ex2(context.get(), aeadCipher(algorithm_), key_.data(), nullptr, encrypt ? 1 : 0, nullptr)
            != 1) {
        throw OpenSslError("AEAD set-up");
    }
    return context;
}

void AeadKey::giveBack(bool encrypt, Context context) const
{
    // Enough for every thread that seals or opens at the same time; more are freed.
    constexpr std::size_t poolLimit = 8;
    MutexLock lock(mutex_);
    auto& pool = encrypt ? encryptors_ : decryptors_;
    if (pool.size() < poolLimit) {
        pool.push_back(std::move(context));
    }
}

namespace {

// A null out marks the input as additional data, which is authenticated but produces no output.
// With an output, both ciphers must return as many bytes as went in, since they hold back no
// partial block.
bool aeadUpdate(EVP_CIPHER_CTX* context, std::uint8_t* out, ByteView in)
{
    if (in.empty()) {
        return true;
    }
    // Chunks stay below INT_MAX, the length type of EVP_CipherUpdate.
    constexpr std::size_t chunkLimit = std::size_t{1} << 30;
    for (std::size_t done = 0; done < in.size();) {
        // An input of 2.5 GiB goes through as chunks of 1, 1 and 0.5 GiB.
        const std::size_t chunk = std::min(chunkLimit, in.size() - done);
        int written = 0;
        if (EVP_CipherUpdate(
                context, out == nullptr ? nullptr : out + done, &written, in.data() + done, static_cast<int>(chunk))
                != 1
            || (out != nullptr && static_cast<std::size_t>(written) != chunk)) {
            return false;
        }
        done += chunk;
    }
    return true;
}

} // namespace

// Encrypts the parts as one message into one contiguous ciphertext: parts of 5 and 11 bytes fill
// 16 bytes, the second starting at offset 5. Using a nonce just once per key is up to the caller;
// there is no check for it here.
void AeadKey::seal(ByteView nonce, ByteView aad, std::span<const ByteView> plaintextParts,
    std::span<std::uint8_t> ciphertext, std::span<std::uint8_t, tagSize> tag) const
{
    if (nonce.size() != nonceSize) {
        throw std::invalid_argument("AEAD nonces are 12 bytes");
    }
    std::size_t total = 0;
    for (const ByteView part : plaintextParts) {
        total += part.size();
    }
    if (total != ciphertext.size()) {
        throw std::invalid_argument("AEAD output size mismatch");
    }
    Lease lease(*this, true);
    EVP_CIPHER_CTX* context = lease.get();
    // Null for cipher and key keeps what borrow() set and changes the nonce alone, which also
    // starts a new message. Twelve bytes is the default nonce length of both ciphers, so none is
    // set.
    if (EVP_CipherInit_ex2(context, nullptr, nullptr, nonce.data(), 1, nullptr) != 1
        || !aeadUpdate(context, nullptr, aad)) {
        throw OpenSslError("AEAD seal");
    }
    std::size_t offset = 0;
    for (const ByteView part : plaintextParts) {
        if (!aeadUpdate(context, ciphertext.data() + offset, part)) {
            throw OpenSslError("AEAD seal");
        }
        offset += part.size();
    }
    int finalLength = 0;
    std::uint8_t finalBlock[16];
    // Neither cipher has output left at the end, so finalBlock stays unused. The tag can be read
    // just after this final step.
    if (EVP_CipherFinal_ex(context, finalBlock, &finalLength) != 1 || finalLength != 0
        || EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagSize), tag.data()) != 1) {
        throw OpenSslError("AEAD seal");
    }
    lease.markReusable();
}

// Decrypts into the given parts and then checks the tag, so the buffers already hold unverified
// plaintext when the answer is false, and the caller must discard it. A wrong nonce size also
// answers false, where seal() throws; buffers that do not add up to the ciphertext's size throw in
// both.
bool AeadKey::open(ByteView nonce, ByteView aad, ByteView ciphertext, std::span<const std::uint8_t, tagSize> tag,
    std::span<const std::span<std::uint8_t>> plaintextParts) const
{
    if (nonce.size() != nonceSize) {
        return false;
    }
    std::size_t total = 0;
    for (const auto part : plaintextParts) {
        total += part.size();
    }
    if (total != ciphertext.size()) {
        throw std::invalid_argument("AEAD output size mismatch");
    }
    Lease lease(*this, false);
    EVP_CIPHER_CTX* context = lease.get();
    std::uint8_t expectedTag[tagSize];
    // The control call below takes a pointer to non-const, so it gets a copy of the tag.
    std::memcpy(expectedTag, tag.data(), tagSize);
    if (EVP_CipherInit_ex2(context, nullptr, nullptr, nonce.data(), 0, nullptr) != 1
        || !aeadUpdate(context, nullptr, aad)) {
        // The lease is not marked reusable here, so its context is freed instead of going back to
        // the pool.
        return quietly(false);
    }
    std::size_t offset = 0;
    for (const auto part : plaintextParts) {
        // An empty part may have a null data(), which aeadUpdate() would take as the mark of
        // additional data; it returns on empty input before that matters.
        if (!aeadUpdate(context, part.data(), ciphertext.subspan(offset, part.size()))) {
            return quietly(false);
        }
        offset += part.size();
    }
    int finalLength = 0;
    std::uint8_t finalBlock[16];
    // The expected tag has to be in place before the final step, which is where OpenSSL compares
    // it with the computed one.
    if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagSize), expectedTag) != 1) {
        return quietly(false);
    }
    const bool authentic = EVP_CipherFinal_ex(context, finalBlock, &finalLength) == 1 && finalLength == 0;
    // A failed tag check leaves the context ready for its next nonce like a good one.
    lease.markReusable();
    return quietly(authentic);
}

} // namespace zr::crypto
