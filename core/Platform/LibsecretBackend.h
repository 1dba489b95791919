#pragma once

#include <memory>
#include <string>

#include "Models/SecretBackend.h"
#include "Support/ThreadSafety.h"

namespace zr {

// Secrets as Secret Service items (attributes "service" and "account") through libsecret,
// in the default collection. Reading, storing and removing never prompt: a locked item, or a
// locked default collection, answers `locked` (the item may be there), a missing default
// collection refuses new items, and a prompt the service asks for there is dismissed. Only
// requestUnlock() shows the keyring's own prompt. Calls are serialised; each may wait for the
// service's D-Bus reply. Why the
// service failed is said once on the "secret-service" log channel, until it works again
// (never the secret itself).
class LibsecretBackend final : public SecretBackend {
public:
    static std::shared_ptr<LibsecretBackend> shared();

    Lookup lookup(const std::string& service, const std::string& account) override;
    Status store(const std::string& service, const std::string& account, ByteView secret) override;
    Status remove(const std::string& service, const std::string& account) override;
    Status requestUnlock() override;

private:
    Status note(Status status, const char* operation, const std::string& why) REQUIRES(mutex_);

    Mutex mutex_; // one libsecret conversation at a time
    bool failing_ GUARDED_BY(mutex_) = false; // a failure was reported and nothing has worked since
};

} // namespace zr
