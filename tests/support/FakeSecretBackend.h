#pragma once

#include <map>
#include <string>
#include <utility>

#include "Models/SecretBackend.h"

namespace zr::test {

// A Secret Service in memory that can be switched off, made to refuse new items (no default
// collection), or locked (it answers, but neither stores nor reads).
class FakeSecretBackend final : public SecretBackend {
public:
    enum class Mode { answering, refusing, locked, absent };
    Mode mode = Mode::answering;
    std::map<std::pair<std::string, std::string>, Bytes> items;
    int calls = 0;

    Lookup lookup(const std::string& service, const std::string& account) override
    {
        ++calls;
        if (mode == Mode::absent) {
            return {.status = SecretBackend::Status::unavailable};
        }
        if (mode == Mode::locked) {
            return {.status = SecretBackend::Status::failed};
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
            return SecretBackend::Status::failed;
        }
        items.erase({service, account});
        return SecretBackend::Status::ok;
    }
};

} // namespace zr::test
