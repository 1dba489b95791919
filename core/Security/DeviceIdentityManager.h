#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/OpenSslCrypto.h"
#include "Security/CryptoError.h"
#include "Security/KeychainStore.h"
#include "Support/Bytes.h"
#include "Support/ThreadSafety.h"

namespace zr {

// The device's long-term Ed25519 identity, its device ID, signing and checking, secure
// random bytes, and the unattended-access passphrase (kept only as a salted PBKDF2 hash).
// Callable from any thread.
class DeviceIdentityManager {
public:
    static constexpr std::string_view identityAccount = "device.ed25519.private";
    static constexpr std::string_view unattendedHashAccount = "device.unattended.pbkdf2";
    static constexpr std::string_view unattendedSaltAccount = "device.unattended.salt";

    // User-perceived characters (grapheme clusters) a passphrase needs at least.
    static constexpr std::size_t minimumPassphraseLength = 10;
    static constexpr std::uint32_t passphraseIterations = 100'000;
    static constexpr std::size_t passphraseSaltSize = 32;
    static constexpr std::size_t passphraseHashSize = 32;

    // Thrown while the keyring that may hold the identity key is locked: a new key would
    // change the device's ID behind its user's back.
    class KeyringLocked : public std::runtime_error {
    public:
        KeyringLocked() : std::runtime_error("the keyring that holds this device's identity is locked") { }
    };

    enum class IdentityState {
        ready, // loaded, or made and stored because none was stored
        keyringLocked // the keyring that may hold it is locked: nothing was made
    };

    // Touches neither the store nor the key: the identity is made on first use.
    explicit DeviceIdentityManager(std::shared_ptr<KeychainStore> keychain);

    // The identity key, loaded from the store or, when none is stored or the stored bytes
    // are not a key, made and stored. Made once even when several threads ask first. Throws
    // KeyringLocked, and makes nothing, while the keyring that may hold it is locked.
    crypto::Ed25519PrivateKey loadOrCreateIdentity();
    // Loads (or, when none is stored, makes) the identity key unless the keyring is locked.
    // May wait for the Secret Service: not for the GUI thread once a wait has begun.
    IdentityState tryLoadIdentity();
    // Whether the identity key is in hand, without waiting for anything.
    bool isIdentityLoaded() const { return loaded_.load(); }
    // Asks the desktop to unlock the keyring with its own prompt; does not wait for the user.
    // True while it is still locked.
    bool requestKeyringUnlock();
    // Replaces the identity key with a new one (stored and cached); the device ID changes.
    crypto::Ed25519PrivateKey rotateIdentity();
    // Where the identity key is kept (made first when there is none yet). processOnly means
    // that neither the Secret Service nor the vault took it: the next start gets a new
    // identity and device ID.
    KeychainStore::Persistence identityPersistence();

    // "ZN-ddd-ddd-ddd" of the identity key, computed afresh on every call.
    std::string deviceID();
    // The 32-byte raw public key, and its standard Base64 (44 characters).
    Bytes publicKeyData();
    std::string publicKeyBase64();
    // The 64-byte Ed25519 signature of data under the identity key; an OpenSSL failure is
    // thrown as crypto::OpenSslError.
    Bytes sign(ByteView data);

    // True only when publicKeyData is a 32-byte Ed25519 key and signature is its valid
    // signature of data; false for anything unreadable, never an error.
    static bool verify(ByteView signature, ByteView data, ByteView publicKeyData);
    // The device ID of any byte string; the bytes need not form a key.
    static std::string deriveDeviceID(ByteView publicKeyData);
    static Bytes randomBytes(std::size_t count);

    // Unattended passphrase. Setting stores a new salt and hash; a passphrase shorter than
    // the minimum (or not valid UTF-8) throws invalidPassphrase and changes nothing.
    void setUnattendedPassphrase(std::string_view passphrase);
    void clearUnattendedPassphrase();
    bool hasUnattendedPassphrase();
    std::optional<Bytes> unattendedSalt();
    // The host's check: HMAC-SHA256 of the transcript hash keyed with the stored hash,
    // compared in constant time. False without a stored hash.
    bool verifyUnattendedProof(ByteView proof, ByteView transcriptHash);

    // The controller's 32-byte proof; throws keyDerivationFailed when PBKDF2 fails.
    static Bytes computeUnattendedProof(std::string_view passphrase, ByteView salt, ByteView transcriptHash);
    // PBKDF2-HMAC-SHA256 of the passphrase's exact UTF-8 bytes (no trimming or
    // normalisation); throws keyDerivationFailed when the derivation fails.
    static Bytes pbkdf2SHA256(
        std::string_view password, ByteView salt, std::uint32_t iterations, std::size_t keyLength);
    static bool constantTimeEqual(ByteView a, ByteView b);

private:
    std::shared_ptr<KeychainStore> keychain_;
    Mutex mutex_; // also held across the load-or-create sequence
    std::optional<crypto::Ed25519PrivateKey> cachedKey_ GUARDED_BY(mutex_);
    KeychainStore::Persistence keyPersistence_ GUARDED_BY(mutex_) = KeychainStore::Persistence::processOnly;
    std::atomic<bool> loaded_{false}; // cachedKey_ is set
};

} // namespace zr
