#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Models/SecretBackend.h"
#include "Support/Bytes.h"

namespace zr {

class SecurityAuditLogger;

// The device's secrets (identity key, passphrase hash and salt, saved host passwords), by
// account name, with an in-memory copy of everything saved during this process's life.
// Secrets live in the Secret Service. Where no Secret Service answers, they are kept in the
// vault folder instead (folder 0700, files 0600, written atomically; one warning goes to the
// audit log), so the device keeps its identity across starts; a vault file that other users
// could read or write is ignored. Every operation may be called from any thread and none throws.
class KeychainStore {
public:
    static constexpr const char* defaultService = "com.aldermoor.zrremote";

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
    // A locked or missing item counts as absent, and the user is never prompted.
    std::optional<Bytes> load(const std::string& account);
    // Always true: a store that refuses the secret still leaves it in memory.
    bool save(ByteView data, const std::string& account);
    // Removes the secret from memory, from the vault and from the Secret Service.
    void remove(const std::string& account);

    const std::string& service() const { return service_; }
    const std::optional<std::filesystem::path>& vaultFolder() const { return vaultFolder_; }
    // The vault file of an account: "." + the account with each "/" made "_" + ".bin".
    static std::string vaultFileName(const std::string& account);

private:
    std::optional<Bytes> readVault(const std::string& account) const;
    bool writeVault(const std::string& account, ByteView data) const;
    void removeVault(const std::string& account) const;
    void warnVaultInUse();
    static void logVaultWarning(SecurityAuditLogger& logger);

    std::string service_;
    bool useMemoryOnly_;
    std::shared_ptr<SecretBackend> backend_;
    std::optional<std::filesystem::path> vaultFolder_;

    std::mutex mutex_; // guards memoryFallback_ and the warning state below
    std::map<std::string, Bytes> memoryFallback_;
    std::weak_ptr<SecurityAuditLogger> auditLogger_;
    bool vaultWarned_ = false;
    bool vaultWarningPending_ = false;
};

} // namespace zr
