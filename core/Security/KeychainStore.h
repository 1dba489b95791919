#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Models/SecretBackend.h"
#include "Security/AuditLogger.h"
#include "Support/Bytes.h"
#include "Support/ThreadSafety.h"

namespace zr {

// The device's secrets (identity key, passphrase hash and salt, saved host passwords), by
// account name, with an in-memory copy of everything saved during this process's life.
// Secrets live in the Secret Service. Where no Secret Service answers, or it answers but
// has no default collection, they are kept in the vault folder instead (folder 0700, files
// 0600, written atomically; one warning goes to the audit log), so the device keeps its
// identity across starts; a vault secret moves into the Secret Service once it takes it, and
// a secret found in both is kept where the Secret Service has it. A vault file that other
// users could read or write is ignored, and kept aside before a new secret replaces it. Where
// the vault cannot be written either, the secret lasts as long as the process, and the audit
// log and the "vault" log channel say so.
// A locked keyring is not a missing one: while it is locked, a secret it may hold is reported
// as locked rather than absent (the vault is not consulted, as it may hold an older one), and
// what is saved or removed meanwhile waits in memory and reaches the keyring once it opens.
// Nothing prompts except requestUnlock(). Every operation may be called from any thread and
// none throws.
class KeychainStore {
public:
    static constexpr const char* defaultService = "com.aldermoor.zrremote";

    // Where a secret is kept.
    enum class Persistence {
        secretService,
        vault,
        processOnly // in memory: gone when the process ends
    };
    struct Found {
        Bytes secret;
        Persistence keptIn = Persistence::processOnly;
    };
    struct Lookup {
        std::optional<Found> found;
        // Nothing found because the keyring that may hold the secret is locked.
        bool locked = false;
    };

    // In memory-only mode nothing outside the process is touched. Otherwise the store uses
    // the Secret Service through libsecret and the vault folder of the user's data folder.
    KeychainStore(std::string service, bool useMemoryOnly);
    // Over the given backend and vault folder (none: no vault).
    KeychainStore(
        std::string service, std::shared_ptr<SecretBackend> backend, std::optional<std::filesystem::path> vaultFolder);

    // The process-wide store of the application's service; never destroyed.
    static const std::shared_ptr<KeychainStore>& shared();

    // Where the vault warning goes. A warning raised before a logger was set is delivered
    // when it is set. The store holds the logger weakly.
    void setAuditLogger(std::weak_ptr<SecurityAuditLogger> logger);

    // The Secret Service item; else the vault file; else the in-memory copy; else nothing.
    // A locked or missing item counts as absent, and the user is never prompted. A secret
    // found in the vault is moved into the Secret Service when it takes it.
    std::optional<Bytes> load(const std::string& account);
    // As load(), also telling where the secret is kept.
    std::optional<Found> find(const std::string& account);
    // As find(), also telling when the secret may be in a locked keyring.
    Lookup lookup(const std::string& account);
    // Asks the desktop to unlock the keyring (its own prompt) without waiting for the user;
    // true while it is still locked.
    bool requestUnlock();
    // Always true (callers ignore it): keep() tells where the secret went.
    bool save(ByteView data, const std::string& account);
    // Saves the secret in the Secret Service, else the vault, and always in memory.
    Persistence keep(ByteView data, const std::string& account);
    // Removes the secret from memory, from the vault and from the Secret Service.
    void remove(const std::string& account);

    const std::string& service() const { return service_; }
    const std::optional<std::filesystem::path>& vaultFolder() const { return vaultFolder_; }
    // The vault file of an account: "." + the account with each "/" made "_" + ".bin".
    static std::string vaultFileName(const std::string& account);

private:
    struct AuditEntry {
        SecurityAuditEvent::Severity severity;
        const char* message;
    };

    std::optional<Bytes> readVault(const std::string& account) const REQUIRES(persistMutex_);
    // Nothing, or why the write failed.
    std::optional<std::string> writeVault(const std::string& account, ByteView data) const REQUIRES(persistMutex_);
    void removeVault(const std::string& account) const REQUIRES(persistMutex_);
    // Writes to the vault (for a service that cannot keep it); where the secret went.
    // `status` is the Secret Service's answer, for the warning's words.
    Persistence keepInVault(const std::string& account, ByteView data, SecretBackend::Status status)
        REQUIRES(persistMutex_);
    // Hands what was saved or removed while the keyring was locked to the keyring, once it
    // takes it.
    void flushPending() REQUIRES(persistMutex_);
    void noteVaultWritten(const char* message);
    void noteVaultFailed(const std::string& why);
    void audit(AuditEntry entry);

    std::string service_;
    bool useMemoryOnly_;
    std::shared_ptr<SecretBackend> backend_;
    std::optional<std::filesystem::path> vaultFolder_;

    // Serialises the changes of the Secret Service and vault copies, so that a vault secret
    // being moved into the Secret Service never overwrites a newer one saved meanwhile.
    Mutex persistMutex_;
    // Saved (bytes) or removed (nothing) while the keyring was locked, not yet handed to it.
    std::map<std::string, std::optional<Bytes>> pending_ GUARDED_BY(persistMutex_);
    Mutex mutex_;
    std::map<std::string, Bytes> memoryFallback_ GUARDED_BY(mutex_);
    std::weak_ptr<SecurityAuditLogger> auditLogger_ GUARDED_BY(mutex_);
    bool vaultWarned_ GUARDED_BY(mutex_) = false; // the audit log has said the vault is in use
    bool vaultFailing_ GUARDED_BY(mutex_) = false; // the last vault write failed, and that was reported
    std::vector<AuditEntry> pendingAudit_ GUARDED_BY(mutex_); // raised before a logger was set
};

} // namespace zr
