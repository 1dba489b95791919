// Opens arbitrary bytes as a sealed session packet with both ciphers. Every input must end
// in an opened payload or a CryptoError: never a crash, another exception or a read out of
// bounds. A second pass seals the input's bytes as the plaintext of a packet under the real
// key, with whatever kind byte and sequence number they hold, so that the checks behind the
// tag (kind byte, payload split) are reached too.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "FuzzCheck.h"
#include "Platform/OpenSslCrypto.h"
#include "Security/SessionCipher.h"
#include "Security/WebCompatSessionCipher.h"

namespace {

using zr::Bytes;
using zr::ByteView;

Bytes filled(std::size_t size, std::uint8_t start)
{
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<std::uint8_t>(start + 7 * i);
    }
    return out;
}

// Fixed keys and nonces, so that seeds made once stay valid packets from run to run.
struct Fixture {
    zr::crypto::X25519PrivateKey controllerX = *zr::crypto::X25519PrivateKey::fromRaw(filled(32, 1));
    zr::crypto::X25519PrivateKey hostX = *zr::crypto::X25519PrivateKey::fromRaw(filled(32, 2));
    zr::crypto::P256PrivateKey controllerP = *zr::crypto::P256PrivateKey::fromRawScalar(filled(32, 3));
    zr::crypto::P256PrivateKey hostP = *zr::crypto::P256PrivateKey::fromRawScalar(filled(32, 4));
    Bytes clientNonce = filled(32, 5);
    Bytes serverNonce = filled(32, 6);
    Bytes clientIdentity = filled(32, 7);
    Bytes hostIdentity = filled(32, 8);

    std::unique_ptr<zr::SessionCipherProtocol> host(bool webCompat) const
    {
        if (webCompat) {
            return std::make_unique<zr::WebCompatSessionCipher>(
                hostP, controllerP.publicKeyX963(), clientNonce, serverNonce, clientIdentity, hostIdentity, false);
        }
        return std::make_unique<zr::SessionCipher>(
            hostX, controllerX.publicKeyRaw(), clientNonce, serverNonce, clientIdentity, hostIdentity, false);
    }

    // The key the controller seals with, derived as both ciphers do.
    zr::crypto::SecretBytes controllerKey(bool webCompat) const
    {
        const auto shared = webCompat ? controllerP.sharedSecret(hostP.publicKeyX963())
                                      : controllerX.sharedSecret(hostX.publicKeyRaw());
        const auto label
            = webCompat ? zr::WebCompatSessionCipher::controllerToHostLabel : zr::SessionCipher::controllerToHostLabel;
        return zr::crypto::hkdfSha256(shared.view(), host(webCompat)->transcriptHash(), zr::asBytes(label), 32);
    }
};

// Opening must answer with a payload or a CryptoError; anything else escapes and aborts.
std::optional<zr::OpenedPayload> tryOpen(zr::SessionCipherProtocol& cipher, ByteView packet)
{
    try {
        return cipher.open(packet);
    } catch (const zr::CryptoError&) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Fixture fixture;
    static const zr::crypto::AeadKey chachaKey(
        zr::crypto::AeadAlgorithm::chaCha20Poly1305, fixture.controllerKey(false).view());
    static const zr::crypto::AeadKey gcmKey(zr::crypto::AeadAlgorithm::aes256Gcm, fixture.controllerKey(true).view());
    const ByteView input(data, size);

    for (const bool webCompat : {false, true}) {
        // The bytes as they came.
        const auto host = fixture.host(webCompat);
        const auto opened = tryOpen(*host, input);
        ZR_FUZZ_CHECK(!opened || opened->payload.size() + 37 == size);

        // The bytes as sequence number and plaintext of an authentic packet.
        if (size < 9) {
            continue;
        }
        const ByteView plaintext = input.subspan(8);
        Bytes packet(input.begin(), input.begin() + 8);
        packet.insert(packet.end(), {0, 0, 0, 0});
        packet.insert(packet.end(), input.begin(), input.begin() + 8);
        packet.resize(packet.size() + plaintext.size() + 16);
        const std::array<ByteView, 1> parts{plaintext};
        const std::span<std::uint8_t> body(packet);
        (webCompat ? gcmKey : chachaKey)
            .seal(body.subspan(8, 12), body.first(8), parts, body.subspan(20, plaintext.size()), body.last<16>());
        const auto receiver = fixture.host(webCompat);
        const auto authentic = tryOpen(*receiver, packet);
        const bool acceptable = zr::readBigEndian<std::uint64_t>(input) > 0 && plaintext[0] >= 1 && plaintext[0] <= 12;
        ZR_FUZZ_CHECK(authentic.has_value() == acceptable);
        ZR_FUZZ_CHECK(!authentic
            || (zr::rawValue(authentic->kind) == plaintext[0]
                && std::equal(
                    authentic->payload.begin(), authentic->payload.end(), plaintext.begin() + 1, plaintext.end())));
    }
    return 0;
}
