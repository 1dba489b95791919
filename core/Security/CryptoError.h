#pragma once

#include <cstddef>
#include <exception>
#include <functional>

namespace zr {

// Failures that identity, passphrase and session-cipher code detects itself. what() is the
// fixed English description shown to users. Equal when their cases are equal.
class CryptoError : public std::exception {
public:
    enum class Code {
        invalidPublicKey,
        invalidSignature,
        invalidPassphrase,
        replayDetected,
        decryptionFailed,
        keyDerivationFailed,
    };

    explicit CryptoError(Code code) : code_(code) { }

    static CryptoError invalidPublicKey() { return CryptoError(Code::invalidPublicKey); }
    static CryptoError invalidSignature() { return CryptoError(Code::invalidSignature); }
    static CryptoError invalidPassphrase() { return CryptoError(Code::invalidPassphrase); }
    static CryptoError replayDetected() { return CryptoError(Code::replayDetected); }
    static CryptoError decryptionFailed() { return CryptoError(Code::decryptionFailed); }
    static CryptoError keyDerivationFailed() { return CryptoError(Code::keyDerivationFailed); }

    Code code() const { return code_; }
    const char* what() const noexcept override;

    bool operator==(const CryptoError& other) const { return code_ == other.code_; }

private:
    Code code_;
};

} // namespace zr

template <> struct std::hash<zr::CryptoError> {
    std::size_t operator()(const zr::CryptoError& error) const noexcept
    {
        return std::hash<int>()(static_cast<int>(error.code()));
    }
};
