#include "Security/DeviceIdentityManager.h"

#include <cstdio>

#include "Platform/UnicodeText.h"
#include "Support/Base64.h"

namespace zr {

DeviceIdentityManager::DeviceIdentityManager(std::shared_ptr<KeychainStore> keychain) : keychain_(std::move(keychain))
{
}

crypto::Ed25519PrivateKey DeviceIdentityManager::loadOrCreateIdentity()
{
    // Held across the store calls so that two first callers never make two keys.
    MutexLock lock(mutex_);
    if (!cachedKey_) {
        auto stored = keychain_->lookup(std::string(identityAccount));
        if (stored.locked) {
            // The keyring may hold this device's key: a new one would change its ID.
            throw KeyringLocked();
        }
        if (stored.found) {
            const crypto::SecretBytes seed(std::move(stored.found->secret));
            if (auto key = crypto::Ed25519PrivateKey::fromRaw(seed.view())) {
                cachedKey_ = std::move(*key);
                keyPersistence_ = stored.found->keptIn;
            }
        }
        if (!cachedKey_) {
            // Nothing stored, or bytes that are no key: a new identity replaces them.
            auto key = crypto::Ed25519PrivateKey::generate();
            keyPersistence_ = keychain_->keep(key.rawRepresentation().view(), std::string(identityAccount));
            cachedKey_ = std::move(key);
        }
        loaded_ = true;
    }
    return *cachedKey_;
}

DeviceIdentityManager::IdentityState DeviceIdentityManager::tryLoadIdentity()
{
    try {
        loadOrCreateIdentity();
        return IdentityState::ready;
    } catch (const KeyringLocked&) {
        return IdentityState::keyringLocked;
    }
}

bool DeviceIdentityManager::requestKeyringUnlock()
{
    return keychain_->requestUnlock();
}

crypto::Ed25519PrivateKey DeviceIdentityManager::rotateIdentity()
{
    MutexLock lock(mutex_);
    auto key = crypto::Ed25519PrivateKey::generate();
    keyPersistence_ = keychain_->keep(key.rawRepresentation().view(), std::string(identityAccount));
    cachedKey_ = key;
    loaded_ = true;
    return key;
}

KeychainStore::Persistence DeviceIdentityManager::identityPersistence()
{
    loadOrCreateIdentity();
    MutexLock lock(mutex_);
    return keyPersistence_;
}

std::string DeviceIdentityManager::deviceID()
{
    return deriveDeviceID(publicKeyData());
}

Bytes DeviceIdentityManager::publicKeyData()
{
    return loadOrCreateIdentity().publicKeyRaw();
}

std::string DeviceIdentityManager::publicKeyBase64()
{
    return base64::encode(publicKeyData());
}

Bytes DeviceIdentityManager::sign(ByteView data)
{
    return loadOrCreateIdentity().sign(data);
}

bool DeviceIdentityManager::verify(ByteView signature, ByteView data, ByteView publicKeyData)
{
    return crypto::Ed25519PrivateKey::verify(publicKeyData, signature, data);
}

std::string DeviceIdentityManager::deriveDeviceID(ByteView publicKeyData)
{
    const Bytes digest = crypto::sha256(publicKeyData);
    const auto value = readBigEndian<std::uint64_t>(digest);
    const auto number = static_cast<unsigned>(value % 900'000'000U + 100'000'000U);
    char text[16];
    std::snprintf(
        text, sizeof text, "ZN-%03u-%03u-%03u", number / 1'000'000U, number / 1'000U % 1'000U, number % 1'000U);
    return text;
}

Bytes DeviceIdentityManager::randomBytes(std::size_t count)
{
    return crypto::randomBytes(count);
}

void DeviceIdentityManager::setUnattendedPassphrase(std::string_view passphrase)
{
    const auto length = unicode::graphemeClusterCount(passphrase);
    if (!length || *length < minimumPassphraseLength) {
        throw CryptoError::invalidPassphrase();
    }
    const Bytes salt = randomBytes(passphraseSaltSize);
    Bytes hash = pbkdf2SHA256(passphrase, salt, passphraseIterations, passphraseHashSize);
    keychain_->save(salt, std::string(unattendedSaltAccount));
    keychain_->save(hash, std::string(unattendedHashAccount));
    crypto::secureWipe(hash);
}

void DeviceIdentityManager::clearUnattendedPassphrase()
{
    keychain_->remove(std::string(unattendedHashAccount));
    keychain_->remove(std::string(unattendedSaltAccount));
}

bool DeviceIdentityManager::hasUnattendedPassphrase()
{
    auto hash = keychain_->load(std::string(unattendedHashAccount));
    if (!hash) {
        return false;
    }
    crypto::secureWipe(*hash);
    return keychain_->load(std::string(unattendedSaltAccount)).has_value();
}

std::optional<Bytes> DeviceIdentityManager::unattendedSalt()
{
    return keychain_->load(std::string(unattendedSaltAccount));
}

bool DeviceIdentityManager::verifyUnattendedProof(ByteView proof, ByteView transcriptHash)
{
    auto stored = keychain_->load(std::string(unattendedHashAccount));
    if (!stored) {
        return false;
    }
    // The stored hash already embodies the salt, so no PBKDF2 runs here.
    const crypto::SecretBytes key(std::move(*stored));
    const crypto::SecretBytes expected(crypto::hmacSha256(key.view(), transcriptHash));
    return constantTimeEqual(proof, expected.view());
}

Bytes DeviceIdentityManager::computeUnattendedProof(std::string_view passphrase, ByteView salt, ByteView transcriptHash)
{
    const crypto::SecretBytes key(pbkdf2SHA256(passphrase, salt, passphraseIterations, passphraseHashSize));
    return crypto::hmacSha256(key.view(), transcriptHash);
}

Bytes DeviceIdentityManager::pbkdf2SHA256(
    std::string_view password, ByteView salt, std::uint32_t iterations, std::size_t keyLength)
{
    auto derived = crypto::pbkdf2HmacSha256(asBytes(password), salt, iterations, keyLength);
    if (!derived) {
        throw CryptoError::keyDerivationFailed();
    }
    const ByteView view = derived->view();
    return {view.begin(), view.end()};
}

bool DeviceIdentityManager::constantTimeEqual(ByteView a, ByteView b)
{
    return crypto::constantTimeEqual(a, b);
}

} // namespace zr
