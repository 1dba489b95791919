#pragma once

#include <string>

#include "Support/Bytes.h"

namespace zr {

// Where the secret store keeps secrets beyond the process: items of a service, keyed by
// account name. Implementations never prompt the user and never throw.
class SecretBackend {
public:
    enum class Status {
        ok, // found, stored or removed
        failed, // the service answered, but there is no usable item (missing, locked) or it refused
        unavailable // no secret service answers
    };
    struct Lookup {
        Status status = Status::failed;
        Bytes secret; // set when status is ok
    };

    virtual ~SecretBackend() = default;

    virtual Lookup lookup(const std::string& service, const std::string& account) = 0;
    // Replaces any earlier item of the account.
    virtual Status store(const std::string& service, const std::string& account, ByteView secret) = 0;
    virtual Status remove(const std::string& service, const std::string& account) = 0;
};

} // namespace zr
