// One incoming connection's handshake driven by an arbitrary sequence of steps: raw frames of
// any kind and content, well-formed hellos and auths (signed right or wrong, with or without a
// passphrase proof, forged device IDs, either protocol version), the local user's answer and
// the connection going away. Whatever the order, the host gives at most one verdict, never
// admits after a refusal, answers nothing after its verdict, and refuses only with a result
// that says so.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "FuzzCheck.h"
#include "Security/DeviceIdentityManager.h"
#include "Security/KeychainStore.h"
#include "Security/WebCompatSessionCipher.h"
#include "Session/HostHandshake.h"
#include "Support/Json.h"

namespace {

using namespace zr;

// Shared by all inputs of a process, because generating keys and running PBKDF2 for each input
// would be too slow. The members initialise in declaration order, so keychain must stay above
// identity, and all of them exist before the constructor body sets the passphrase. The keys are
// generated anew in each process, so signatures differ from run to run.
struct Fixture {
    Fixture()
    {
        identity->setUnattendedPassphrase("fuzzing passphrase");
        // The proof's slow half, made once: PBKDF2 of each passphrase with the host's salt.
        const Bytes salt = identity->unattendedSalt().value_or(Bytes{});
        // The order matters: the auth step picks index 0 for the right passphrase and index 1 for
        // the wrong one.
        for (const char* passphrase : {"fuzzing passphrase", "wrong passphrase"}) {
            proofKeys.push_back(DeviceIdentityManager::pbkdf2SHA256(passphrase, salt,
                DeviceIdentityManager::passphraseIterations, DeviceIdentityManager::passphraseHashSize));
        }
    }
    std::shared_ptr<KeychainStore> keychain = std::make_shared<KeychainStore>("fuzz.handshake", true);
    std::shared_ptr<DeviceIdentityManager> identity = std::make_shared<DeviceIdentityManager>(keychain);
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    crypto::Ed25519PrivateKey controllerKey = crypto::Ed25519PrivateKey::generate();
    crypto::P256PrivateKey controllerP256 = crypto::P256PrivateKey::generate();
    crypto::X25519PrivateKey controllerEphemeral = crypto::X25519PrivateKey::generate();
    crypto::P256PrivateKey controllerP256Ephemeral = crypto::P256PrivateKey::generate();
    std::vector<Bytes> proofKeys; // right, wrong
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

// Stands in for the connection and checks each call as the handshake makes it. A verdict is either
// a refusal frame or a call to admit; the flags are only ever set, so they remember what happened
// at any earlier step of the input.
class Recorder final : public HostHandshakeOutput {
public:
    void sendFrame(WireFrameKind kind, Bytes payload, bool closeAfter) override
    {
        ZR_FUZZ_CHECK(!closed);
        ZR_FUZZ_CHECK(!verdict);
        if (kind == WireFrameKind::handshakeResult) {
            const auto result = json::decode<HandshakeResult>(payload);
            // Admission is reported through admit, so a result frame may only be a refusal, with a
            // reason, and must close the connection.
            ZR_FUZZ_CHECK(!result.accepted && result.reason && closeAfter);
            verdict = true;
            closed = true;
        } else {
            ZR_FUZZ_CHECK(kind == WireFrameKind::handshakeChallenge && !closeAfter);
            // The latest challenge is kept because the auth step needs its keys, nonce and salt to
            // build a matching transcript. A challenge that fails to decode throws out of the fuzz
            // target and counts as a crash.
            challenge = json::decode<HandshakeChallenge>(payload);
        }
    }
    void closeConnection() override { closed = true; }
    void admit(const std::shared_ptr<SessionCipherProtocol>& cipher, const HandshakeHello&, bool) override
    {
        ZR_FUZZ_CHECK(cipher != nullptr);
        ZR_FUZZ_CHECK(!verdict);
        verdict = true;
        admitted = true;
    }
    // The user may be asked once per handshake, and only before a verdict.
    void awaitApproval(const IncomingConnectionRequest&, const ApprovalStanding&) override
    {
        ZR_FUZZ_CHECK(!verdict && !waiting);
        waiting = true;
    }

    std::optional<HandshakeChallenge> challenge;
    bool closed = false;
    bool verdict = false;
    bool waiting = false;
    bool admitted = false;
};

// Reading past the end is harmless: byte() gives 0 and bytes() returns what is left. With size 10
// and offset 7, bytes(32) yields 3 bytes.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t offset = 0;
    bool empty() const { return offset >= size; }
    std::uint8_t byte() { return offset < size ? data[offset++] : 0; }
    Bytes bytes(std::size_t count)
    {
        count = std::min(count, size - std::min(offset, size));
        Bytes out(data + offset, data + offset + count);
        offset += count;
        return out;
    }
};

} // namespace

// The fixture (keys, three PBKDF2 runs) is made before the first input, so that its cost does
// not count against that input's time limit.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto& f = fixture();
    // Made afresh for each input, so failed attempts counted in one input don't affect the next.
    auto limiter = std::make_shared<AuthRateLimiter>(5, 300.0, 300.0);
    HostHandshakeEnvironment environment;
    environment.identity = f.identity;
    environment.limiter = limiter;
    environment.clock = f.clock;
    // Captured by reference: each step sets it before calling the handshake, so the trust answer
    // can change midway.
    bool trustAnswer = false;
    environment.isTrusted = [&](const std::string&, const std::string&) { return trustAnswer; };
    environment.hostDeviceName = [] { return std::string("Fuzz Host"); };
    environment.hostOSVersion = "Fuzz OS";
    Recorder output;
    HostHandshake handshake(environment, output, ConnectionMode::directLAN);

    Input input{data, size};
    // Remembers the last hello's version, so that a later auth uses the same key types.
    std::int64_t version = 1;
    Bytes clientNonce(32, 0);
    std::unique_ptr<SessionCipherProtocol> cipher;
    int steps = 0;
    while (!input.empty() && steps++ < 16) {
        const std::uint8_t op = input.byte();
        // One byte both picks the step and carries its options. For example, 0x63 is 99, and 99 %
        // 6 is 3: an approval answer with both arguments true, while the clear top bit makes
        // trustAnswer false.
        trustAnswer = (op & 0x80) != 0;
        switch (op % 6) {
        case 0: { // a raw frame
            // Any byte is cast unchecked, so kinds outside the enum reach the handshake too. The
            // length runs from 0 to 1020 in steps of 4, cut to what is left.
            const auto kind = static_cast<WireFrameKind>(input.byte());
            const std::size_t length = input.byte() * 4U;
            handshake.handleFrame(kind, input.bytes(length));
            break;
        }
        case 1: { // a well-formed hello
            const std::uint8_t flags = input.byte();
            // Bit 0 wins: flags 1 or 3 give version 2, flags 2 gives 3, otherwise 1. Version 3
            // shares the Ed25519 and X25519 keys with version 1.
            version = (flags & 1) != 0 ? 2 : ((flags & 2) != 0 ? 3 : 1);
            HandshakeHello hello;
            hello.protocolVersion = version;
            hello.deviceName = "Fuzz Controller";
            hello.clientNonce = clientNonce;
            hello.identityPublicKey = version == 2 ? f.controllerP256.publicKeyX963() : f.controllerKey.publicKeyRaw();
            hello.ephemeralPublicKey
                = version == 2 ? f.controllerP256Ephemeral.publicKeyX963() : f.controllerEphemeral.publicKeyRaw();
            // Replaces the key with up to 32 input bytes, fewer near the end, so malformed keys
            // are tried as well.
            if ((flags & 4) != 0) {
                hello.ephemeralPublicKey = input.bytes(32);
            }
            hello.deviceID = (flags & 8) != 0 ? std::string("ZN-000-000-000")
                                              : DeviceIdentityManager::deriveDeviceID(hello.identityPublicKey);
            handshake.handleFrame(WireFrameKind::handshakeHello, json::encode(hello));
            break;
        }
        case 2: { // an auth for the last challenge
            const std::uint8_t flags = input.byte();
            // With no challenge to answer, an empty auth still goes in, to exercise an auth that
            // arrives out of order.
            if (!output.challenge) {
                handshake.handleFrame(WireFrameKind::handshakeAuth, json::encode(HandshakeAuth{}));
                break;
            }
            const auto& challenge = *output.challenge;
            // A later hello may have changed the version since the challenge was sent, so the
            // host's key may not fit the chosen cipher. Such a step is dropped instead of ending
            // the run as a crash.
            try {
                if (version == 2) {
                    cipher = std::make_unique<WebCompatSessionCipher>(f.controllerP256Ephemeral,
                        challenge.hostEphemeralPublicKey, clientNonce, challenge.serverNonce,
                        f.controllerP256.publicKeyX963(), challenge.hostIdentityPublicKey, true);
                } else {
                    cipher = std::make_unique<SessionCipher>(f.controllerEphemeral, challenge.hostEphemeralPublicKey,
                        clientNonce, challenge.serverNonce, f.controllerKey.publicKeyRaw(),
                        challenge.hostIdentityPublicKey, true);
                }
            } catch (const std::exception&) {
                break;
            }
            HandshakeAuth auth;
            auth.clientSignature = version == 2 ? f.controllerP256.signRaw(cipher->transcriptHash())
                                                : f.controllerKey.sign(cipher->transcriptHash());
            // Flips one bit to spoil the signature; flags 0x41 on a 64-byte signature changes byte
            // 1.
            if ((flags & 1) != 0) {
                auth.clientSignature[flags % auth.clientSignature.size()] ^= 0x40;
            }
            // Only the fast HMAC over this transcript is computed here; the slow key comes from
            // the fixture. Flags 6 gives a right proof, flags 2 a wrong one.
            if ((flags & 2) != 0 && challenge.unattendedSalt) {
                auth.unattendedProof
                    = crypto::hmacSha256(f.proofKeys[(flags & 4) != 0 ? 0 : 1], cipher->transcriptHash());
            }
            handshake.handleFrame(WireFrameKind::handshakeAuth, json::encode(auth));
            break;
        }
        case 3:
            handshake.answerApproval((op & 0x40) != 0, (op & 0x20) != 0);
            // Once the user has been asked, the handshake must have given its verdict, be still
            // waiting or be refused.
            if (output.waiting) {
                ZR_FUZZ_CHECK(output.verdict || handshake.phase() == HostHandshake::Phase::waiting
                    || handshake.phase() == HostHandshake::Phase::refused);
            }
            break;
        case 4:
            handshake.withdraw();
            break;
        default:
            // The clock belongs to the fixture, so time moves on across inputs and never restarts.
            f.clock->advance(std::chrono::seconds(input.byte()));
            break;
        }
        // Checked after every step, so nothing that follows an admission may move the handshake
        // out of that phase.
        if (output.admitted) {
            ZR_FUZZ_CHECK(handshake.phase() == HostHandshake::Phase::admitted);
        }
    }
    return 0;
}
