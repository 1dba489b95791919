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
        failed, // the service answered, but there is no such item, or it refused
        // The service answers, but the collection that holds (or would hold) the item is
        // locked: the item may well be there, out of reach until the user unlocks it.
        locked,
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
    // Asks the desktop to unlock the default collection with the keyring's own prompt, and
    // returns without waiting for the user: ok when nothing is locked (any more), locked when
    // the prompt is up (or could not be shown), unavailable when nobody answers.
    virtual Status requestUnlock() { return Status::ok; }
};

} // namespace zr
