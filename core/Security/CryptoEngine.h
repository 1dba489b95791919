#pragma once

// The identity, passphrase and session-cipher types in one include.

#include "Security/CryptoError.h" // IWYU pragma: export
#include "Security/DeviceIdentityManager.h" // IWYU pragma: export
#include "Security/SessionCipher.h" // IWYU pragma: export
#include "Security/WebCompatSessionCipher.h" // IWYU pragma: export
