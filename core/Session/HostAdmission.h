#pragma once

#include <cstdint>
#include <string_view>

namespace zr::admission {

// What a refused controller is told (the dashes are em dashes).
inline constexpr std::string_view invalidSignatureText = "Invalid client signature";
inline constexpr std::string_view rateLimitedText = "Rate limited \u2014 try again later";
inline constexpr std::string_view cryptoFailedText = "Cryptographic handshake failed";
inline constexpr std::string_view invalidPassphraseText = "Invalid unattended passphrase";
inline constexpr std::string_view lockedOutText = "Too many failed attempts \u2014 locked out";
inline constexpr std::string_view deniedText = "Denied by host user";

// What the audit log says about a refusal.
inline constexpr std::string_view invalidSignatureAudit = "Invalid client signature rejected";
inline constexpr std::string_view rateLimitedAudit = "Rate-limited connection attempt blocked";
inline constexpr std::string_view invalidPassphraseAudit = "Invalid unattended passphrase";
inline constexpr std::string_view lockedOutAudit = "Unattended passphrase failed \u2014 peer locked out";
inline constexpr std::string_view deniedAudit = "Host denied incoming request";

// Browser and Windows clients speak protocol 2 (P-256, AES-GCM, JPEG video); every other
// announced version gets the standard suite.
constexpr bool usesWebCompatSuite(std::int64_t protocolVersion)
{
    return protocolVersion == 2;
}

// Protocol-2 clients sign with a key made per connection, so their device ID cannot be tied
// to the key they announce; every other client must announce the ID of its identity key.
constexpr bool requiresDeviceIDBinding(std::int64_t protocolVersion)
{
    return !usesWebCompatSuite(protocolVersion);
}

enum class ProofState { absent, valid, invalid };

// A proof counts only when the host has a passphrase; one sent to a host without a
// passphrase is ignored.
constexpr ProofState proofState(bool proofPresent, bool hostHasPassphrase, bool proofVerifies)
{
    if (!proofPresent || !hostHasPassphrase) {
        return ProofState::absent;
    }
    return proofVerifies ? ProofState::valid : ProofState::invalid;
}

enum class AuthDecision {
    refuseSignature, // counts a failed attempt
    refuseProof, // counts a failed attempt
    admitByProof,
    admitByTrust,
    askUser,
};

// The order in which an auth is judged once the limiter let it through: the signature, then
// a passphrase proof (which decides alone, trusted or not), then trust, then the user.
constexpr AuthDecision decideAuth(bool signatureVerifies, ProofState proof, bool trusted)
{
    if (!signatureVerifies) {
        return AuthDecision::refuseSignature;
    }
    switch (proof) {
    case ProofState::valid:
        return AuthDecision::admitByProof;
    case ProofState::invalid:
        return AuthDecision::refuseProof;
    case ProofState::absent:
        break;
    }
    return trusted ? AuthDecision::admitByTrust : AuthDecision::askUser;
}

} // namespace zr::admission
