#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Support/Bytes.h"

namespace zr {

// The device's secrets (identity key, passphrase hash and salt, saved host passwords), by
// account name, with an in-memory copy of everything saved during this process's life.
// Every operation may be called from any thread and none throws.
class KeychainStore {
public:
    static constexpr const char* defaultService = "com.aldermoor.zrremote";

    // In memory-only mode nothing outside the process is touched.
    KeychainStore(std::string service, bool useMemoryOnly);

    // The process-wide store of the application's service; never destroyed.
    static const std::shared_ptr<KeychainStore>& shared();

    std::optional<Bytes> load(const std::string& account);
    // Always true: a store that refuses the secret still leaves it in memory.
    bool save(ByteView data, const std::string& account);
    void remove(const std::string& account);

    const std::string& service() const { return service_; }

private:
    std::string service_;
    [[maybe_unused]] bool useMemoryOnly_;
    std::mutex mutex_;  // guards memoryFallback_ only
    std::map<std::string, Bytes> memoryFallback_;
};

}  // namespace zr
