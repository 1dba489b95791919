#include "Security/KeychainStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Platform/LibsecretBackend.h"
#include "Security/AuditLogger.h"
#include "Support/AtomicFile.h"
#include "Support/StorePaths.h"

namespace zr {

namespace {

constexpr mode_t vaultFolderMode = 0700;
constexpr mode_t vaultFileMode = 0600;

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
    static const auto* store
        = new std::shared_ptr<KeychainStore>(std::make_shared<KeychainStore>(defaultService, false));
    return *store;
}

void KeychainStore::setAuditLogger(std::weak_ptr<SecurityAuditLogger> logger)
{
    std::shared_ptr<SecurityAuditLogger> deliverTo;
    {
        std::lock_guard lock(mutex_);
        auditLogger_ = std::move(logger);
        if (vaultWarningPending_) {
            deliverTo = auditLogger_.lock();
            vaultWarningPending_ = deliverTo == nullptr;
        }
    }
    if (deliverTo) {
        logVaultWarning(*deliverTo);
    }
}

std::string KeychainStore::vaultFileName(const std::string& account)
{
    std::string name = account;
    std::replace(name.begin(), name.end(), '/', '_');
    return "." + name + ".bin";
}

std::optional<Bytes> KeychainStore::load(const std::string& account)
{
    if (!useMemoryOnly_) {
        if (backend_) {
            auto found = backend_->lookup(service_, account);
            if (found.status == SecretBackend::Status::ok) {
                return std::move(found.secret);
            }
        }
        if (auto fromVault = readVault(account)) {
            return fromVault;
        }
    }
    std::lock_guard lock(mutex_);
    const auto found = memoryFallback_.find(account);
    if (found == memoryFallback_.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool KeychainStore::save(ByteView data, const std::string& account)
{
    if (!useMemoryOnly_) {
        const auto status = backend_ ? backend_->store(service_, account, data) : SecretBackend::Status::unavailable;
        if (status == SecretBackend::Status::ok) {
            // The Secret Service holds it now; an older vault copy must not come back
            // on a later start without a Secret Service.
            removeVault(account);
        } else if (status == SecretBackend::Status::unavailable && vaultFolder_) {
            writeVault(account, data);
            warnVaultInUse();
        }
        // A Secret Service that answered and refused (a locked collection, say) leaves the
        // secret in memory only.
    }
    std::lock_guard lock(mutex_);
    memoryFallback_[account] = Bytes(data.begin(), data.end());
    return true;
}

void KeychainStore::remove(const std::string& account)
{
    {
        std::lock_guard lock(mutex_);
        memoryFallback_.erase(account);
    }
    if (useMemoryOnly_) {
        return;
    }
    removeVault(account);
    if (backend_) {
        backend_->remove(service_, account);
    }
}

std::optional<Bytes> KeychainStore::readVault(const std::string& account) const
{
    if (!vaultFolder_) {
        return std::nullopt;
    }
    const auto path = *vaultFolder_ / vaultFileName(account);
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) {
        return std::nullopt;
    }
    struct stat info { };
    // Only a regular file of ours that nobody else can read or write holds a secret we use:
    // a secret others could read is no secret, and one others could write could be planted.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()
        || (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return std::nullopt;
    }
    return readAll(file.get());
}

bool KeychainStore::writeVault(const std::string& account, ByteView data) const
{
    const auto& folder = *vaultFolder_;
    if (!createDirectories(folder.parent_path())) {
        return false;
    }
    if (::mkdir(folder.c_str(), vaultFolderMode) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat info { };
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return false;
    }
    if ((info.st_mode & 07777) != vaultFolderMode && ::chmod(folder.c_str(), vaultFolderMode) != 0) {
        return false;
    }
    return writeFileAtomically(folder / vaultFileName(account), data, vaultFileMode);
}

void KeychainStore::removeVault(const std::string& account) const
{
    if (vaultFolder_) {
        ::unlink((*vaultFolder_ / vaultFileName(account)).c_str());
    }
}

void KeychainStore::warnVaultInUse()
{
    std::shared_ptr<SecurityAuditLogger> logger;
    {
        std::lock_guard lock(mutex_);
        if (vaultWarned_) {
            return;
        }
        vaultWarned_ = true;
        logger = auditLogger_.lock();
        if (!logger) {
            vaultWarningPending_ = true;
            return;
        }
    }
    logVaultWarning(*logger);
}

void KeychainStore::logVaultWarning(SecurityAuditLogger& logger)
{
    logger.log(SecurityAuditEvent::Severity::warning, "security",
        "Secret Service unavailable: secrets are kept in the private vault folder");
}

} // namespace zr
