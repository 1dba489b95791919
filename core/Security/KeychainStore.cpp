/*
 * Keeps named secrets by trying the Secret Service first and a private vault file second, with a
 * copy in memory of each one saved. The backend's status picks the path: ok ends in the keyring,
 * locked queues the change in pending_, and other answers lead to the vault. Outside memory-only
 * mode, lookups, saves and removals hold persistMutex_ and replay that queue before their own
 * work, so older changes go first. mutex_ guards the memory copies and the audit state; where both
 * locks are held, persistMutex_ is taken first.
 */
#include "Security/KeychainStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Platform/LibsecretBackend.h"
#include "Support/AtomicFile.h"
#include "Support/Error.h"
#include "Support/Log.h"
#include "Support/StoreFile.h"
#include "Support/StorePaths.h"

namespace zr {

namespace {

constexpr mode_t vaultFolderMode = 0700;
constexpr mode_t vaultFileMode = 0600;

const Log keychainStoreLog("vault");

// AuditEntry stores a bare pointer to its message and may wait in pendingAudit_ long after the
// call that raised it, so these texts need static storage.
constexpr const char* vaultInUseMessage = "Secret Service unavailable: secrets are kept in the private vault folder";
constexpr const char* vaultWithoutKeyringMessage
    = "Secret Service has no default keyring: secrets are kept in the private vault folder";
constexpr const char* vaultFailedMessage
    = "Secret Service and private vault folder unavailable: secrets are not kept beyond this run";

// Gives the reason a path cannot serve as a folder. An empty result also covers a path that lstat
// cannot look at, so it does not prove that the folder exists. lstat looks at a link itself, so a
// link to a folder is refused too.
std::string notAFolder(const std::filesystem::path& path)
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode)) {
            return path.string() + " is a symbolic link";
        }
        if (!S_ISDIR(info.st_mode)) {
            return path.string() + " is not a folder";
        }
    }
    return {};
}

} // namespace

KeychainStore::KeychainStore(std::string service, bool useMemoryOnly)
    : service_(std::move(service))
    , useMemoryOnly_(useMemoryOnly)
{
    if (!useMemoryOnly_) {
        backend_ = LibsecretBackend::shared();
        vaultFolder_ = zr::vaultFolder(XdgPaths::fromProcess());
    }
}

KeychainStore::KeychainStore(
    std::string service, std::shared_ptr<SecretBackend> backend, std::optional<std::filesystem::path> vaultFolder)
    : service_(std::move(service))
    , useMemoryOnly_(false)
    , backend_(std::move(backend))
    , vaultFolder_(std::move(vaultFolder))
{
}

const std::shared_ptr<KeychainStore>& KeychainStore::shared()
{
    // The pointer is leaked on purpose: no static destructor runs for it, so code still running at
    // process exit can use the store.
    static const auto* store
        = new std::shared_ptr<KeychainStore>(std::make_shared<KeychainStore>(defaultService, false));
    return *store;
}

void KeychainStore::setAuditLogger(std::weak_ptr<SecurityAuditLogger> logger)
{
    // Entries are taken out under the lock and logged after it, so the logger never runs with
    // mutex_ held. If the given logger has already expired, the queue stays for the next one.
    std::shared_ptr<SecurityAuditLogger> deliverTo;
    std::vector<AuditEntry> pending;
    {
        MutexLock lock(mutex_);
        auditLogger_ = std::move(logger);
        deliverTo = auditLogger_.lock();
        if (deliverTo) {
            pending.swap(pendingAudit_);
        }
    }
    for (const auto& entry : pending) {
        deliverTo->log(entry.severity, "security", entry.message);
    }
}

std::string KeychainStore::vaultFileName(const std::string& account)
{
    std::string name = account;
    // A slash would name a subfolder: "host/a" becomes ".host_a.bin", a file directly in the vault
    // folder.
    std::replace(name.begin(), name.end(), '/', '_');
    return "." + name + ".bin";
}

std::optional<Bytes> KeychainStore::load(const std::string& account)
{
    auto found = find(account);
    return found ? std::optional(std::move(found->secret)) : std::nullopt;
}

std::optional<KeychainStore::Found> KeychainStore::find(const std::string& account)
{
    return lookup(account).found;
}

KeychainStore::Lookup KeychainStore::lookup(const std::string& account)
{
    if (!useMemoryOnly_) {
        MutexLock persist(persistMutex_);
        // What is still queued after this met a keyring that answered locked, so the queue has to
        // be asked before the backend.
        flushPending();
        if (const auto waiting = pending_.find(account); waiting != pending_.end()) {
            // Changed while the keyring was locked: this process's word is the newest.
            if (!waiting->second) {
                // A waiting removal reads as plainly absent, not as locked, even though the
                // keyring may still hold the item.
                return {};
            }
            return {.found = Found{*waiting->second, Persistence::processOnly}};
        }
        // Without a backend this value stands: it leads on to the vault and skips the move into
        // the Secret Service below, which would dereference backend_.
        auto status = SecretBackend::Status::unavailable;
        if (backend_) {
            auto found = backend_->lookup(service_, account);
            if (found.status == SecretBackend::Status::ok) {
                // Found in both: the Secret Service's copy holds, the same at every start.
                if (vaultFolder_ && std::filesystem::exists(*vaultFolder_ / vaultFileName(account))) {
                    removeVault(account);
                    keychainStoreLog.warning(
                        "removed the vault copy of ", account, ": the Secret Service holds this secret");
                }
                return {.found = Found{std::move(found.secret), Persistence::secretService}};
            }
            status = found.status;
        }
        if (status == SecretBackend::Status::locked) {
            // The keyring may hold it: neither the vault (maybe an older copy) nor "absent"
            // may stand in for it. A copy this process saved is the newest there is.
            MutexLock lock(mutex_);
            // Covers a secret saved while the keyring was open that has been locked since: nothing
            // waits in pending_, but the memory copy remains.
            const auto found = memoryFallback_.find(account);
            if (found != memoryFallback_.end()) {
                return {.found = Found{found->second, Persistence::processOnly}};
            }
            return {.locked = true};
        }
        if (auto fromVault = readVault(account)) {
            // A service that answers may take the secret now (given a default collection):
            // then it lives there and the vault copy goes.
            auto keptIn = Persistence::vault;
            // The vault file goes only after the store reports ok. If the store is refused, the
            // file stays and the secret is still reported as kept in the vault.
            if (status == SecretBackend::Status::failed
                && backend_->store(service_, account, *fromVault) == SecretBackend::Status::ok) {
                removeVault(account);
                keptIn = Persistence::secretService;
            }
            return {.found = Found{std::move(*fromVault), keptIn}};
        }
    }
    // Reached in memory-only mode, or when neither the keyring nor the vault gave the secret.
    MutexLock lock(mutex_);
    const auto found = memoryFallback_.find(account);
    if (found == memoryFallback_.end()) {
        return {};
    }
    return {.found = Found{found->second, Persistence::processOnly}};
}

bool KeychainStore::requestUnlock()
{
    if (useMemoryOnly_ || !backend_) {
        return false;
    }
    // False means "not known to be locked": a backend that fails or does not answer gives false as
    // well.
    return backend_->requestUnlock() == SecretBackend::Status::locked;
}

bool KeychainStore::save(ByteView data, const std::string& account)
{
    keep(data, account);
    return true;
}

KeychainStore::Persistence KeychainStore::keep(ByteView data, const std::string& account)
{
    // Stands for memory-only mode, for a vault that could not be written and for a locked keyring,
    // where the secret waits in pending_.
    auto result = Persistence::processOnly;
    if (!useMemoryOnly_) {
        MutexLock persist(persistMutex_);
        flushPending();
        const auto status = backend_ ? backend_->store(service_, account, data) : SecretBackend::Status::unavailable;
        if (status == SecretBackend::Status::ok) {
            // The Secret Service holds it now; an older vault copy must not come back
            // on a later start without a Secret Service.
            removeVault(account);
            // The keyring may open between the flush and this store. An older change left in the
            // queue would then overwrite the new secret at the next flush.
            pending_.erase(account);
            result = Persistence::secretService;
        } else if (status == SecretBackend::Status::locked) {
            // Not the vault: the keyring takes it once it is unlocked.
            pending_[account] = Bytes(data.begin(), data.end());
            keychainStoreLog.info("the keyring is locked: ", account, " is kept until it is unlocked");
        } else {
            pending_.erase(account);
            result = keepInVault(account, data, status);
        }
    }
    // Done whatever the backend answered, so that a later lookup can fall back on this copy when
    // the keyring is locked or the vault gives nothing.
    MutexLock lock(mutex_);
    memoryFallback_[account] = Bytes(data.begin(), data.end());
    return result;
}

KeychainStore::Persistence KeychainStore::keepInVault(
    const std::string& account, ByteView data, SecretBackend::Status status)
{
    // Having no vault folder is a configuration, not a failure, so nothing is logged or audited.
    if (!vaultFolder_) {
        return Persistence::processOnly;
    }
    // Nobody answers, or the service cannot store (no default collection): the vault keeps
    // the secret, so the device keeps its identity.
    if (const auto why = writeVault(account, data)) {
        noteVaultFailed(*why);
        return Persistence::processOnly;
    }
    noteVaultWritten(status == SecretBackend::Status::failed ? vaultWithoutKeyringMessage : vaultInUseMessage);
    return Persistence::vault;
}

void KeychainStore::flushPending()
{
    // Runs in account order, not in order of time. That is enough because an account has one
    // entry, its latest change: a save followed by a removal while locked leaves just the removal.
    while (!pending_.empty() && backend_) {
        const auto entry = pending_.begin();
        // Refers to the key inside the map entry, so the entry must be erased last.
        const auto& account = entry->first;
        const auto status
            = entry->second ? backend_->store(service_, account, *entry->second) : backend_->remove(service_, account);
        if (status == SecretBackend::Status::locked) {
            return; // still locked: later
        }
        if (entry->second) {
            if (status == SecretBackend::Status::ok) {
                removeVault(account);
            } else {
                keepInVault(account, *entry->second, status);
            }
        }
        // Any answer but locked settles the entry, which also lets the loop end. A removal is not
        // tried again, and a save that the vault refuses too lives on in memory.
        pending_.erase(entry);
    }
}

void KeychainStore::remove(const std::string& account)
{
    {
        // Released before persistMutex_ is taken. lookup() takes mutex_ while holding
        // persistMutex_, so nesting them the other way round here could deadlock.
        MutexLock lock(mutex_);
        memoryFallback_.erase(account);
    }
    if (useMemoryOnly_) {
        return;
    }
    MutexLock persist(persistMutex_);
    flushPending();
    // Must follow the flush, which may itself write a queued save of this account to the vault.
    // The file goes at once even if the keyring is locked; only the keyring's part waits.
    removeVault(account);
    if (backend_) {
        if (backend_->remove(service_, account) == SecretBackend::Status::locked) {
            pending_[account] = std::nullopt; // removed from the keyring once it is unlocked
        } else {
            pending_.erase(account);
        }
    }
}

std::optional<Bytes> KeychainStore::readVault(const std::string& account) const
{
    if (!vaultFolder_) {
        return std::nullopt;
    }
    // Only a regular file of ours that nobody else can read or write holds a secret we use.
    StoreFile file(*vaultFolder_ / vaultFileName(account), vaultFileMode, StoreFile::Access::ownerOnly, std::nullopt);
    return file.read();
}

std::optional<std::string> KeychainStore::writeVault(const std::string& account, ByteView data) const
{
    // The caller must have checked that there is a vault folder, as keepInVault() does.
    const auto& folder = *vaultFolder_;
    if (!createDirectories(folder.parent_path())) {
        const std::string why = notAFolder(folder.parent_path());
        return why.empty() ? "could not create " + folder.parent_path().string() + ": " + systemMessage(errno) : why;
    }
    // EEXIST is the normal case after the first write, but a file or a link gives it too, hence
    // the check that follows.
    if (::mkdir(folder.c_str(), vaultFolderMode) != 0 && errno != EEXIST) {
        return "could not create " + folder.string() + ": " + systemMessage(errno);
    }
    // chmod follows links, so a link has to be refused before the mode is changed, or the change
    // would land on its target.
    if (auto why = notAFolder(folder); !why.empty()) {
        return why;
    }
    struct stat info { };
    if (::lstat(folder.c_str(), &info) != 0) {
        return "could not look at " + folder.string() + ": " + systemMessage(errno);
    }
    // The mask includes the set-ID and sticky bits: 0755 and 02700 are both changed to 0700, while
    // a plain 0700 skips the call.
    if ((info.st_mode & 07777) != vaultFolderMode && ::chmod(folder.c_str(), vaultFolderMode) != 0) {
        return "could not make " + folder.string() + " private: " + systemMessage(errno);
    }
    StoreFile file(folder / vaultFileName(account), vaultFileMode, StoreFile::Access::ownerOnly, std::nullopt);
    // A file there that is not ours to read (readable by others, say) may still be the only
    // copy of the user's identity: keep it aside rather than write over it.
    file.inspect();
    // Read before write(), because failure() is asked again afterwards for the outcome of the
    // write.
    const std::string unusable = file.failure();
    const bool written = file.write(data);
    if (file.movedAsideTo()) {
        keychainStoreLog.warning("kept the unusable ", file.path().filename().string(), " (", unusable, ") aside as ",
            file.movedAsideTo()->filename().string());
    }
    if (!written) {
        return "could not write " + file.path().string() + ": " + file.failure();
    }
    return std::nullopt;
}

void KeychainStore::removeVault(const std::string& account) const
{
    if (vaultFolder_) {
        ::unlink((*vaultFolder_ / vaultFileName(account)).c_str());
    }
}

// Warns once in the store's life, while failures are reported once per streak. Writes that go ok,
// ok, fail, fail, ok, fail give one warning and two critical entries.
void KeychainStore::noteVaultWritten(const char* message)
{
    {
        MutexLock lock(mutex_);
        vaultFailing_ = false;
        if (vaultWarned_) {
            return;
        }
        vaultWarned_ = true;
    }
    audit({SecurityAuditEvent::Severity::warning, message});
}

void KeychainStore::noteVaultFailed(const std::string& why)
{
    {
        MutexLock lock(mutex_);
        if (vaultFailing_) {
            return; // said once for this streak of failures
        }
        vaultFailing_ = true;
    }
    keychainStoreLog.error(why, "; secrets are kept in memory only and are lost when the application quits");
    audit({SecurityAuditEvent::Severity::critical, vaultFailedMessage});
}

void KeychainStore::audit(AuditEntry entry)
{
    std::shared_ptr<SecurityAuditLogger> logger;
    {
        MutexLock lock(mutex_);
        // The shared pointer keeps the logger alive after mutex_ is released, so logging can
        // happen outside the lock.
        logger = auditLogger_.lock();
        if (!logger) {
            pendingAudit_.push_back(entry);
            return;
        }
    }
    logger->log(entry.severity, "security", entry.message);
}

} // namespace zr
