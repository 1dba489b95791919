#include "Security/KeychainStore.h"

namespace zr {

// Secrets are kept in memory only until the Secret Service and vault back ends exist.

KeychainStore::KeychainStore(std::string service, bool useMemoryOnly)
    : service_(std::move(service)), useMemoryOnly_(useMemoryOnly)
{
}

const std::shared_ptr<KeychainStore>& KeychainStore::shared()
{
    static const auto* store = new std::shared_ptr<KeychainStore>(std::make_shared<KeychainStore>(defaultService, false));
    return *store;
}

std::optional<Bytes> KeychainStore::load(const std::string& account)
{
    std::lock_guard lock(mutex_);
    const auto found = memoryFallback_.find(account);
    if (found == memoryFallback_.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool KeychainStore::save(ByteView data, const std::string& account)
{
    std::lock_guard lock(mutex_);
    memoryFallback_[account] = Bytes(data.begin(), data.end());
    return true;
}

void KeychainStore::remove(const std::string& account)
{
    std::lock_guard lock(mutex_);
    memoryFallback_.erase(account);
}

}  // namespace zr
