#pragma once

#include <atomic>
#include <map>
#include <string>
#include <utility>

#include "Models/SecretBackend.h"

namespace zr::test {

// A Secret Service in memory that can be switched off, made to refuse new items (no default
// collection), or locked (it answers, but neither stores, reads nor removes: every item may be
// there).
class FakeSecretBackend final : public SecretBackend {
public:
    enum class Mode { answering, refusing, locked, absent };
    // Atomic: a test may switch them while the program's own threads ask.
    std::atomic<Mode> mode = Mode::answering;
    std::map<std::pair<std::string, std::string>, Bytes> items;
    std::atomic<int> calls = 0;
    std::atomic<int> unlockRequests = 0;

    Lookup lookup(const std::string& service, const std::string& account) override
    {
        ++calls;
        if (mode == Mode::absent) {
            return {.status = SecretBackend::Status::unavailable};
        }
        if (mode == Mode::locked) {
            return {.status = SecretBackend::Status::locked};
        }
        const auto found = items.find({service, account});
        if (found == items.end()) {
            return {.status = SecretBackend::Status::failed};
        }
        return {.status = SecretBackend::Status::ok, .secret = found->second};
    }
    SecretBackend::Status store(const std::string& service, const std::string& account, ByteView secret) override
    {
        ++calls;
        if (mode == Mode::locked) {
            return SecretBackend::Status::locked;
        }
        if (mode != Mode::answering) {
            return mode == Mode::absent ? SecretBackend::Status::unavailable : SecretBackend::Status::failed;
        }
        items[{service, account}] = Bytes(secret.begin(), secret.end());
        return SecretBackend::Status::ok;
    }
    SecretBackend::Status remove(const std::string& service, const std::string& account) override
    {
        ++calls;
        if (mode == Mode::absent) {
            return SecretBackend::Status::unavailable;
        }
        if (mode == Mode::locked) {
            return SecretBackend::Status::locked;
        }
        items.erase({service, account});
        return SecretBackend::Status::ok;
    }
    SecretBackend::Status requestUnlock() override
    {
        ++unlockRequests;
        return mode == Mode::locked ? SecretBackend::Status::locked : SecretBackend::Status::ok;
    }
};

} // namespace zr::test
