// Session cipher throughput (seal on one side, open on the other) against bare OpenSSL EVP
// AEAD calls sealing and opening the same payload in preallocated buffers, in the same run;
// and the cost of one full key agreement with both signatures checked.
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/OpenSslCrypto.h"
#include "Security/DeviceIdentityManager.h"
#include "Security/SessionCipher.h"
#include "Security/WebCompatSessionCipher.h"
#include "support/BenchMain.h"

namespace {

using zr::Bytes;
using zr::ByteView;

// Measures two cipher suites, the suite value choosing the cipher classes, key types and EVP
// algorithm in each benchmark. sealOpen() and bareEvp() push the same payload sizes through the
// session ciphers and through plain EVP calls, and keyAgreement() times whole handshakes.
// registerAll() builds the benchmark names from the size table, and main() builds the same names
// again for the figures and ratios it hands to runBenchmarks(), so both loops must spell them
// alike. Whatever a function prepares before its state loop stays out of the timing.
enum class Suite { chacha, gcm };

// The two ends of one session: what the controller end seals, the host end opens.
struct CipherPair {
    std::unique_ptr<zr::SessionCipherProtocol> controller;
    std::unique_ptr<zr::SessionCipherProtocol> host;
};

// Each end gets its own private key and the other's public key, while the nonces and identity keys
// go to both in the same order; the last argument tells the ends apart. Only the public halves of
// the identity keys are kept, since nothing is signed here.
CipherPair makePair(Suite suite)
{
    const Bytes clientNonce = zr::crypto::randomBytes(32);
    const Bytes serverNonce = zr::crypto::randomBytes(32);
    if (suite == Suite::chacha) {
        const auto c = zr::crypto::X25519PrivateKey::generate();
        const auto h = zr::crypto::X25519PrivateKey::generate();
        const Bytes ci = zr::crypto::Ed25519PrivateKey::generate().publicKeyRaw();
        const Bytes hi = zr::crypto::Ed25519PrivateKey::generate().publicKeyRaw();
        return {std::make_unique<zr::SessionCipher>(c, h.publicKeyRaw(), clientNonce, serverNonce, ci, hi, true),
            std::make_unique<zr::SessionCipher>(h, c.publicKeyRaw(), clientNonce, serverNonce, ci, hi, false)};
    }
    const auto c = zr::crypto::P256PrivateKey::generate();
    const auto h = zr::crypto::P256PrivateKey::generate();
    const Bytes ci = zr::crypto::P256PrivateKey::generate().publicKeyX963();
    const Bytes hi = zr::crypto::P256PrivateKey::generate().publicKeyX963();
    return {std::make_unique<zr::WebCompatSessionCipher>(c, h.publicKeyX963(), clientNonce, serverNonce, ci, hi, true),
        std::make_unique<zr::WebCompatSessionCipher>(h, c.publicKeyX963(), clientNonce, serverNonce, ci, hi, false)};
}

// Counts the payload once per iteration, although it is both sealed and opened, in units of
// 1,000,000 bytes; kIsRate then divides by the measured time. For example, 1,000 iterations of
// 65,536 bytes make 65.536 MB, which in 0.1 s gives 655.36.
void reportThroughput(benchmark::State& state, std::size_t payloadSize)
{
    state.counters["MBps"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(payloadSize) / 1e6, benchmark::Counter::kIsRate);
}

void sealOpen(benchmark::State& state, Suite suite, std::size_t payloadSize)
{
    // One pair serves the whole loop, so making keys and ciphers is not timed, and each packet is
    // opened right after it is sealed, in order.
    const CipherPair pair = makePair(suite);
    const Bytes payload = zr::crypto::randomBytes(payloadSize);
    for (auto _ : state) {
        // The packet is a new buffer on each pass, so its allocation counts here, unlike in
        // bareEvp().
        const Bytes packet = pair.controller->seal(zr::SessionPayloadKind::videoFrame, payload);
        auto opened = pair.host->open(packet);
        benchmark::DoNotOptimize(opened.payload.data());
    }
    reportThroughput(state, payloadSize);
}

// The baseline: one EVP context per direction made once, then per packet a new nonce, the
// same 8 bytes of additional data, the payload, and the tag, exactly as OpenSSL's own
// examples use it, into buffers allocated before the loop.
void bareEvp(benchmark::State& state, Suite suite, std::size_t payloadSize)
{
    using ContextPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
    const std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
        EVP_CIPHER_fetch(nullptr, suite == Suite::chacha ? "ChaCha20-Poly1305" : "AES-256-GCM", nullptr),
        EVP_CIPHER_free);
    // Both algorithms take a 256-bit key, so one length serves either suite.
    const Bytes key = zr::crypto::randomBytes(32);
    ContextPtr encryptor(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    ContextPtr decryptor(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // Sets the algorithm and key once, with no nonce yet; the loop's init calls pass null for
    // both, which keeps them and changes only the nonce.
    if (!cipher || EVP_EncryptInit_ex2(encryptor.get(), cipher.get(), key.data(), nullptr, nullptr) != 1
        || EVP_DecryptInit_ex2(decryptor.get(), cipher.get(), key.data(), nullptr, nullptr) != 1) {
        state.SkipWithError("EVP set-up failed");
        return;
    }
    const Bytes payload = zr::crypto::randomBytes(payloadSize);
    // Both algorithms give ciphertext exactly as long as the plaintext, with the tag kept apart,
    // so neither buffer needs spare room.
    Bytes ciphertext(payloadSize);
    Bytes plaintext(payloadSize);
    std::array<unsigned char, 16> tag{};
    std::array<unsigned char, 12> nonce{};
    std::array<unsigned char, 8> aad{};
    std::uint64_t sequence = 0;
    const int length = static_cast<int>(payloadSize);
    for (auto _ : state) {
        // Counts up before use, so the first packet has number 1 and no nonce repeats under this
        // call's key.
        ++sequence;
        for (int i = 0; i < 8; ++i) {
            // Writes the number big-endian, and the same bytes into the nonce after its first
            // four, which stay zero. For number 258, aad[6] is 1 and aad[7] is 2, and so are
            // nonce[10] and nonce[11].
            aad[static_cast<std::size_t>(i)] = static_cast<unsigned char>(sequence >> (56 - 8 * i));
            nonce[static_cast<std::size_t>(4 + i)] = aad[static_cast<std::size_t>(i)];
        }
        int written = 0;
        // A null output pointer marks the input as additional data, which has to go in before the
        // payload. The tag can be read only once the final call has finished the computation.
        bool ok = EVP_EncryptInit_ex2(encryptor.get(), nullptr, nullptr, nonce.data(), nullptr) == 1
            && EVP_EncryptUpdate(encryptor.get(), nullptr, &written, aad.data(), 8) == 1
            && EVP_EncryptUpdate(encryptor.get(), ciphertext.data(), &written, payload.data(), length) == 1
            && EVP_EncryptFinal_ex(encryptor.get(), tag.data(), &written) == 1
            && EVP_CIPHER_CTX_ctrl(encryptor.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) == 1;
        // The expected tag must be set before the final call, which is where it is compared and a
        // mismatch reported. A failed seal skips the opening altogether.
        ok = ok && EVP_DecryptInit_ex2(decryptor.get(), nullptr, nullptr, nonce.data(), nullptr) == 1
            && EVP_DecryptUpdate(decryptor.get(), nullptr, &written, aad.data(), 8) == 1
            && EVP_DecryptUpdate(decryptor.get(), plaintext.data(), &written, ciphertext.data(), length) == 1
            && EVP_CIPHER_CTX_ctrl(decryptor.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1
            && EVP_DecryptFinal_ex(decryptor.get(), plaintext.data(), &written) == 1;
        if (!ok) {
            state.SkipWithError("EVP seal or open failed");
            return;
        }
        benchmark::DoNotOptimize(plaintext.data());
    }
    reportThroughput(state, payloadSize);
}

// Both sides of one handshake: fresh ephemeral keys, both ciphers, each side signing the
// transcript hash and checking the other's signature.
void keyAgreement(benchmark::State& state, Suite suite)
{
    const Bytes clientNonce = zr::crypto::randomBytes(32);
    const Bytes serverNonce = zr::crypto::randomBytes(32);
    if (suite == Suite::chacha) {
        // The chacha suite's identities outlive a connection, so they are made outside the timed
        // loop; the ephemeral keys are made inside it.
        const auto controllerIdentity = zr::crypto::Ed25519PrivateKey::generate();
        const auto hostIdentity = zr::crypto::Ed25519PrivateKey::generate();
        const Bytes ci = controllerIdentity.publicKeyRaw();
        const Bytes hi = hostIdentity.publicKeyRaw();
        for (auto _ : state) {
            const auto c = zr::crypto::X25519PrivateKey::generate();
            const auto h = zr::crypto::X25519PrivateKey::generate();
            const zr::SessionCipher host(h, c.publicKeyRaw(), clientNonce, serverNonce, ci, hi, false);
            const Bytes hostSignature = hostIdentity.sign(host.transcriptHash());
            const zr::SessionCipher controller(c, h.publicKeyRaw(), clientNonce, serverNonce, ci, hi, true);
            const Bytes controllerSignature = controllerIdentity.sign(controller.transcriptHash());
            // Each signature is checked against the hash the other end computed for itself, so
            // this passes only if both ends arrived at the same transcript.
            if (!zr::DeviceIdentityManager::verify(hostSignature, controller.transcriptHash(), hi)
                || !zr::DeviceIdentityManager::verify(controllerSignature, host.transcriptHash(), ci)) {
                state.SkipWithError("signature check failed");
                return;
            }
        }
    } else {
        const auto controllerIdentity = zr::crypto::P256PrivateKey::generate();
        const Bytes ci = controllerIdentity.publicKeyX963();
        for (auto _ : state) {
            // The host makes a signing key for every connection.
            const auto hostSigning = zr::crypto::P256PrivateKey::generate();
            // This key is made inside the loop, so an iteration here times three key generations
            // against two in the other branch.
            const Bytes hi = hostSigning.publicKeyX963();
            const auto c = zr::crypto::P256PrivateKey::generate();
            const auto h = zr::crypto::P256PrivateKey::generate();
            const zr::WebCompatSessionCipher host(h, c.publicKeyX963(), clientNonce, serverNonce, ci, hi, false);
            const Bytes hostSignature = hostSigning.signRaw(host.transcriptHash());
            const zr::WebCompatSessionCipher controller(c, h.publicKeyX963(), clientNonce, serverNonce, ci, hi, true);
            const Bytes controllerSignature = controllerIdentity.signRaw(controller.transcriptHash());
            if (!zr::WebCompatSessionCipher::verifyP256Signature(hostSignature, controller.transcriptHash(), hi)
                || !zr::WebCompatSessionCipher::verifyP256Signature(controllerSignature, host.transcriptHash(), ci)) {
                state.SkipWithError("signature check failed");
                return;
            }
        }
    }
    // The inverted rate turns iterations into microseconds per handshake: 2,000 iterations in 0.5
    // s give 0.002 / 0.5 = 0.004, inverted 250.
    state.counters["us"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The name becomes part of the benchmark names; the bytes are binary multiples, so "1m" counts as
// 1.048576 MB per iteration in the results.
struct Size {
    const char* name;
    std::size_t bytes;
};
constexpr Size sizes[] = {{"1k", 1024}, {"64k", 64 * 1024}, {"1m", 1024 * 1024}};

void registerAll()
{
    for (const auto& size : sizes) {
        // Each of ours next to its baseline, so that both see the same machine state.
        for (const auto& [suiteName, suite] : {std::pair{"", Suite::chacha}, std::pair{"_webcompat", Suite::gcm}}) {
            const std::string suffix = std::string(size.name) + suiteName;
            const std::size_t bytes = size.bytes;
            // The lambdas run after this loop has ended, so they capture copies of the size and
            // suite, not references to the loop's variables.
            const Suite s = suite;
            benchmark::RegisterBenchmark(("seal_open_" + suffix).c_str(), [=](benchmark::State& state) {
                sealOpen(state, s, bytes);
            })->Repetitions(5);
            benchmark::RegisterBenchmark(("evp_" + suffix).c_str(), [=](benchmark::State& state) {
                bareEvp(state, s, bytes);
            })->Repetitions(5);
        }
    }
    benchmark::RegisterBenchmark("key_agreement", [](benchmark::State& state) {
        keyAgreement(state, Suite::chacha);
    })->Repetitions(3);
    benchmark::RegisterBenchmark("key_agreement_webcompat", [](benchmark::State& state) {
        keyAgreement(state, Suite::gcm);
    })->Repetitions(3);
}

} // namespace

int main(int argc, char** argv)
{
    // Registration has to come before runBenchmarks(), as the figures and ratios below refer to
    // benchmarks by name.
    registerAll();
    std::vector<zr::bench::Figure> figures;
    std::vector<zr::bench::Ratio> ratios;
    for (const auto& size : sizes) {
        for (const std::string suite : {"", "_webcompat"}) {
            const std::string suffix = std::string(size.name) + suite;
            // "MBps" must match the counter key set in reportThroughput(), as "us" below must
            // match the one in keyAgreement().
            figures.push_back({"seal_open_" + suffix, "MBps", "MB/s"});
            figures.push_back({"evp_" + suffix, "MBps", "MB/s"});
            // Pairs a session cipher run with the bare run of the same size and suite:
            // "seal_open_64k_webcompat_vs_evp" sets "seal_open_64k_webcompat" against
            // "evp_64k_webcompat".
            ratios.push_back({"seal_open_" + suffix + "_vs_evp", "seal_open_" + suffix, "evp_" + suffix, "MBps"});
        }
    }
    figures.push_back({"key_agreement", "us", "us"});
    figures.push_back({"key_agreement_webcompat", "us", "us"});
    return zr::bench::runBenchmarks(argc, argv, figures, ratios);
}
