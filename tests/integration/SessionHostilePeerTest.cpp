// Hostile peers against a real engine on loopback, one table per place an attacker stands:
// before login, as an admitted controller, as a host, as the relay. Each attack is bounded in
// count and time, and each case has bounds on what it may cost the attacked engine: memory
// (resident set growth), descriptors (its sockets on the attacked port, or all of them) and
// time, read from /proc while the attack runs. The engine runs in this process; the attackers
// hold almost nothing (they never buffer what they do not read). The process runs with the
// desktop's usual limit of 1,024 descriptors.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest-spi.h>

#include "Models/CaptureError.h"
#include "Network/RelayClient.h"
#include "Platform/OpenSslCrypto.h"
#include "Support/Bytes.h"
#include "Support/Json.h"
#include "support/EngineHarness.h"
#include "support/EnginePair.h"
#include "support/HandshakeHolders.h"
#include "support/LogCapture.h"
#include "support/NetworkNamespace.h"
#include "support/RelayTestServer.h"
#include "support/RelayedControllers.h"
#include "support/ScriptedController.h"
#include "support/Sync.h"
#include "support/XvfbServer.h"

namespace zr {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using test::ScriptedController;

std::int64_t residentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::stoll(line.substr(6)) * 1024;
        }
    }
    return 0;
}

std::size_t openDescriptors()
{
    std::error_code error;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd", error), {}));
}

// This process's TCP sockets whose local (or remote) port is `port`, by /proc/net/tcp{,6}.
std::size_t socketsOnPort(std::uint16_t port, bool local)
{
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot;
            std::string localAddress;
            std::string remoteAddress;
            std::string state;
            std::string skip;
            std::string inode;
            fields >> slot >> localAddress >> remoteAddress >> state;
            for (int index = 0; index < 5; ++index) {
                fields >> skip;
            }
            fields >> inode;
            const std::string& address = local ? localAddress : remoteAddress;
            const auto colon = address.rfind(':');
            unsigned value = 0;
            std::from_chars(address.data() + colon + 1, address.data() + address.size(), value, 16);
            if (value == port && state != "0A") { // not the listening socket
                inodes.insert("socket:[" + inode + "]");
            }
        }
    }
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code readError;
        const auto target = std::filesystem::read_symlink(entry.path(), readError);
        count += !readError && inodes.contains(target.string()) ? 1 : 0;
    }
    return count;
}

// What a case may cost, and what it cost.
struct Bounds {
    std::int64_t residentGrowthMB = 0;
    // More of the engine's sockets on the watched port than before the attack, or more
    // descriptors of any kind when no port is watched.
    std::size_t descriptors = 0;
    std::chrono::seconds time{0};
};

// Samples the process while an attack runs, at most for `limit`.
class Probe {
public:
    void watchPort(std::uint16_t port, bool local)
    {
        port_ = port;
        local_ = local;
    }

    void start()
    {
        baseline_ = residentBytes();
        baselineDescriptors_ = descriptors();
        started_ = std::chrono::steady_clock::now();
        sampler_ = std::thread([this] {
            const auto until = std::chrono::steady_clock::now() + 180s;
            while (!stop_ && std::chrono::steady_clock::now() < until) {
                sample();
                std::this_thread::sleep_for(20ms); // the sampling period, not a wait for an event
            }
        });
    }

    Bounds finish()
    {
        stop_ = true;
        if (sampler_.joinable()) {
            sampler_.join();
        }
        sample();
        const std::lock_guard lock(peakMutex_);
        return Bounds{(peakResident_ - baseline_) / (1024 * 1024),
            peakDescriptors_ - std::min(peakDescriptors_, baselineDescriptors_),
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_)};
    }

    // Also at a moment the case knows to be the attack's worst.
    void sample()
    {
        const auto resident = residentBytes();
        const auto open = descriptors();
        const std::lock_guard lock(peakMutex_);
        peakResident_ = std::max(peakResident_, resident);
        peakDescriptors_ = std::max(peakDescriptors_, open);
    }

private:
    std::size_t descriptors() const { return port_ != 0 ? socketsOnPort(port_, local_) : openDescriptors(); }

    std::uint16_t port_ = 0;
    bool local_ = true;
    std::int64_t baseline_ = 0;
    std::int64_t peakResident_ = 0;
    std::size_t baselineDescriptors_ = 0;
    std::size_t peakDescriptors_ = 0;
    std::mutex peakMutex_; // the sampler thread and the case both sample
    std::chrono::steady_clock::time_point started_;
    std::atomic<bool> stop_{false};
    std::thread sampler_;
};

struct Case {
    std::string name;
    Bounds bounds;
    // Sets the engine up, tells the probe what to watch, starts it, attacks, and checks what the
    // attack must leave true (a real controller still served, say).
    std::function<void(Probe&)> run;
};

EngineHarness::Options quietHost()
{
    EngineHarness::Options options;
    ScreenCaptureEngine::Environment capture;
    capture.sourceFactory = []() -> std::unique_ptr<CaptureSource> { throw CaptureError::permissionDenied(); };
    options.capture = capture;
    return options;
}

std::unique_ptr<ScriptedController> admitTrusted(EngineHarness& host)
{
    auto controller = std::make_unique<ScriptedController>(host.pool, host.port());
    host.trust(controller->deviceID(), "Hostile", controller->identityPublicKeyBase64());
    const auto result = controller->handshake();
    EXPECT_TRUE(result && result->accepted);
    return controller;
}

std::string from(int index)
{
    return "127.0." + std::to_string(1 + index / 250) + "." + std::to_string(2 + index % 250);
}

const std::string stalledEnd = "Session ended: Connection stalled (>10s silent) \u2014 auto-reconnecting";

std::vector<Case> beforeLogin()
{
    return {
        // Pings in the handshake are answered; one that never reads its pongs is closed once
        // it owes more than its small send budget, and a correct peer's pings are still answered.
        {"pings from connections in their handshake, never reading", {24, 8, 60s},
            [](Probe& probe) {
                EngineHarness host;
                probe.watchPort(host.port(), true);
                std::vector<std::unique_ptr<ScriptedController>> flooders;
                for (int index = 0; index < 4; ++index) {
                    flooders.push_back(std::make_unique<ScriptedController>(host.pool, host.port(), from(index)));
                }
                probe.start();
                const Bytes ping = ScriptedController::encodeFrame(WireFrameKind::ping, Bytes(60'000, 1));
                for (int round = 0; round < 200; ++round) {
                    for (auto& flooder : flooders) {
                        flooder->sendRaw(ping); // fails quietly once the host has closed
                    }
                }
                for (auto& flooder : flooders) {
                    EXPECT_TRUE(flooder->waitClosed(30s)) << "a flooder that never read is still served";
                }
                ScriptedController correct(host.pool, host.port(), from(10));
                host.trust(correct.deviceID(), "Correct", correct.identityPublicKeyBase64());
                correct.sendFrame(WireFrameKind::ping, Bytes{1});
                const auto pong = correct.readFrame();
                ASSERT_TRUE(pong.has_value());
                EXPECT_EQ(pong->kind, WireFrameKind::pong);
                EXPECT_EQ(pong->payload, Bytes{1});
                const auto result = correct.handshake();
                EXPECT_TRUE(result && result->accepted);
            }},
        {"600 idle connections from 100 addresses", {64, 70, 60s},
            [](Probe& probe) {
                EngineHarness host;
                probe.watchPort(host.port(), true);
                probe.start();
                std::vector<std::unique_ptr<ScriptedController>> idle;
                for (int index = 0; index < 600; ++index) {
                    idle.push_back(std::make_unique<ScriptedController>(host.pool, host.port(), from(index % 100)));
                }
                // One more is refused at once rather than left waiting.
                ScriptedController late(host.pool, host.port(), from(200));
                EXPECT_TRUE(late.waitClosed(5s));
                probe.sample(); // every place is taken now
                idle.clear();
                auto real = ScriptedController::onceAPlaceIsFree(host.pool, host.port(), from(201));
                ASSERT_TRUE(real);
                host.trust(real->deviceID(), "Real", real->identityPublicKeyBase64());
                real->sendAuth();
                const auto result = real->readResult();
                ASSERT_TRUE(result.has_value());
                EXPECT_TRUE(result->accepted);
            }},
        // 60 handshakes, each with its key derivations: minutes under a sanitizer on a loaded machine.
        {"passphrase guesses from 20 addresses, a new identity each time", {16, 8, 300s},
            [](Probe& probe) {
                EngineHarness host;
                host.setPassphrase("correct horse battery");
                probe.watchPort(host.port(), true);
                probe.start();
                // Once the host's 30 a minute are spent, an address's first guess is still
                // checked (the owner's may be one of them), its next ones are not.
                int reachedThePassphrase = 0;
                for (int index = 0; index < 60; ++index) {
                    ScriptedController guesser(host.pool, host.port(), from(index % 20));
                    ScriptedController::AuthOptions wrong;
                    wrong.passphrase = "guess number " + std::to_string(index);
                    const auto result = guesser.handshake({}, wrong);
                    ASSERT_TRUE(result.has_value());
                    reachedThePassphrase += result->reason != "Rate limited \u2014 try again later" ? 1 : 0;
                }
                // All within one minute of the host's clock.
                std::cout << "passphrase_guesses_per_minute: " << reachedThePassphrase << " guesses\n";
                EXPECT_LE(reachedThePassphrase, 30 + 20);
            }},
    };
}

std::vector<Case> admittedController()
{
    return {
        {"large pings, never reading the pongs", {112, 4, 60s},
            [](Probe& probe) {
                EngineHarness host(quietHost());
                probe.watchPort(host.port(), true);
                auto controller = admitTrusted(host);
                probe.start();
                const Bytes ping = ScriptedController::encodeFrame(WireFrameKind::ping, Bytes(1'000'000, 9));
                bool ended = false;
                for (int index = 0; index < 280 && !ended; ++index) {
                    controller->sendRaw(ping);
                    ended = host.engine->workingRole() == RemoteSessionEngine::Role::idle;
                }
                EXPECT_TRUE(host.until([&] { return host.audited(stalledEnd); }));
            }},
        {"2,000 file offers never followed by chunks", {32, 40, 60s},
            [](Probe& probe) {
                EngineHarness host;
                auto controller = admitTrusted(host);
                probe.start();
                for (int index = 0; index < 2000; ++index) {
                    FileOfferMessage offer{.transferID = Uuid::random(),
                        .fileName = "offer.bin",
                        .fileSize = 1'000'000,
                        .sha256Hex = std::string(64, 'a'),
                        .mimeType = "application/octet-stream"};
                    controller->sendSealed(SessionPayloadKind::fileOffer, json::encode(offer));
                }
                controller->sendSealed(
                    SessionPayloadKind::sessionTerminate, json::encode(SessionTerminateMessage{"bye"}));
                EXPECT_TRUE(controller->waitClosed(30s));
                const auto folder = host.engine->fileTransfer()->destinationDirectory();
                EXPECT_TRUE(host.until([&] {
                    std::error_code error;
                    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
                        if (entry.path().filename().string().starts_with(".zrpart_")) {
                            return false;
                        }
                    }
                    return true;
                })) << "partial files left after the session";
            }},
    };
}

std::vector<Case> hostileHost()
{
    return {
        {"a host name of 4,000,000 characters", {160, 8, 60s},
            [](Probe& probe) {
                EngineHarness host;
                host.settings->deviceDisplayName.set(std::string(4'000'000, 'H'));
                EngineHarness::Options options;
                options.startAgent = false;
                options.systemEvents = std::make_shared<test::FakeSystemEvents>();
                options.pathMonitor = std::make_shared<test::FakeNetworkPathMonitor>(test::EnginePair::wired());
                EngineHarness controller(options);
                host.trust(controller.identity->deviceID(), "Controller", controller.identity->publicKeyBase64());
                probe.watchPort(host.port(), false);
                probe.start();
                controller.engine->connect("127.0.0.1:" + std::to_string(host.port()));
                ASSERT_TRUE(test::eventually([&] {
                    controller.runMain();
                    host.runMain();
                    return controller.engine->connectionState.value() == DeviceStatus::connected;
                }));
                EXPECT_LE(controller.engine->activePeerName.value().size(), maxPeerNameBytes);
                controller.engine->disconnect("done");
                controller.runMain();
                for (const auto& record : controller.deviceStore->sessionHistory()) {
                    EXPECT_LE(record.remoteDeviceName.size(), maxPeerNameBytes);
                }
            }},
    };
}

std::vector<Case> hostileRelay()
{
    return {
        {"2,000 incoming tunnels whose joins never finish", {32, 10, 60s},
            [](Probe& probe) {
                test::RelayTestServer relay;
                relay.setJoinAnswer(test::RelayTestServer::JoinAnswer::never);
                EngineHarness::Options options;
                options.startAgent = false;
                EngineHarness host(options);
                const auto settings = relay.settings(test::RelayCarrier::tcp);
                host.settings->relayHost.set(settings.relayHost);
                host.settings->relayPort.set(settings.relayPort);
                host.settings->relayUseTLS.set(false);
                host.settings->relayEnabled.set(true);
                host.settings->directListenPort.set(test::freeTcpPort());
                host.engine->startHostAgent();
                ASSERT_TRUE(test::eventually([&] { return relay.isRegistered(host.identity->deviceID()); }));
                probe.watchPort(settings.relayPort, false);
                probe.start();
                for (int index = 0; index < 2000; ++index) {
                    const std::string packet = R"({"action":"incoming_tunnel","tunnelID":"T-)" + std::to_string(index)
                        + R"(","sessionToken":"token"})";
                    ASSERT_TRUE(relay.sendToControl(host.identity->deviceID(),
                        ScriptedController::encodeFrame(WireFrameKind::relayControl, toBytes(packet))));
                }
                // Every join past the bound is refused at once, and the control link stays up.
                EXPECT_TRUE(test::eventually(
                    [&] {
                        return host.auditMessages().size() >= 2000 - RelayClient::maxJoinsInFlight
                            && relay.isRegistered(host.identity->deviceID());
                    },
                    60s));
                EXPECT_LE(host.auditLogger->events().size(), 20U) << "the refusals are counted, not each recorded";
                // The joins' time limit ends those in flight (a join arms it once its connection
                // is made, which may come late under load); nothing of them is left.
                EXPECT_TRUE(test::eventually([&] {
                    host.scheduler->advance(RelayClient::joinTimeout + 1s);
                    return host.auditMessages().size() >= 2000;
                }));
                host.engine->stopHostAgent();
            }},
    };
}

// --- The people and peers the bounds protect, served while the host is attacked.

// A person tries again a second after a failure; each must get in within ten seconds.
constexpr auto servedWithin = 10s;
constexpr auto personRetries = 1s;

// Runs the main queue and keeps the host's fake clock (handshake limits, penalties) with real
// time while the test waits for `condition`, at most `limit`.
bool whileAttacked(EngineHarness& host, const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        host.pace(1s);
        host.runMain();
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(20ms); // a polling period, not a wait for an event
    }
    return false;
}

// How the legitimate parties reach the host: a new connection for each (the owner's trusted
// device, a new device with the right passphrase, a new device the host user approves), and a
// new connection for the same identity when a person tries again.
struct Parties {
    enum Who { owner, newcomer, requester };
    std::function<std::unique_ptr<ScriptedController>(Who)> fresh;
    std::function<void(std::unique_ptr<ScriptedController>&)> again;
};

Parties directFrom(EngineHarness& host, std::array<std::string, 3> addresses)
{
    return {[&host, addresses](Parties::Who who) {
                return std::make_unique<ScriptedController>(host.pool, host.port(), addresses.at(who));
            },
        [&host](std::unique_ptr<ScriptedController>& controller) { controller->reconnect(host.port()); }};
}

// Handshakes until admitted, trying again as a person would; the tries it took, or 0.
int admittedWithin(EngineHarness& host, const Parties& parties, std::unique_ptr<ScriptedController>& controller,
    const ScriptedController::AuthOptions& auth)
{
    const auto started = std::chrono::steady_clock::now();
    for (int tries = 1; std::chrono::steady_clock::now() - started < servedWithin; ++tries) {
        if (tries > 1) {
            std::this_thread::sleep_for(personRetries); // the person's pause, not a wait for an event
            parties.again(controller);
        }
        host.pace(1s);
        const auto result = controller->handshake({}, auth);
        if (result && result->accepted) {
            return tries;
        }
    }
    return 0;
}

const std::string passphrase = "correct horse battery";

void endSession(EngineHarness& host, ScriptedController& controller)
{
    controller.close();
    EXPECT_TRUE(whileAttacked(
        host, [&] { return host.engine->workingRole() == RemoteSessionEngine::Role::idle; }, test::eventTimeout));
}

// The host user at the prompt: a request that comes into view is answered after a reaction
// time (during which the flood goes on), on the request they saw, as the sheet's buttons do:
// Approve when it is the caller they expect (its code matches what the caller reads out),
// Deny otherwise. A click that finds its request gone is followed by a new look.
class HostUser {
public:
    explicit HostUser(EngineHarness& host) : host_(host) { }

    void expect(const std::string& deviceID) { expected_ = deviceID; }

    // One look at the prompt, and the click whose time has come.
    void look()
    {
        host_.runMain();
        const auto& shown = host_.engine->pendingIncomingRequest.value();
        const auto now = std::chrono::steady_clock::now();
        if (shown && (!seen_ || seen_->id != shown->id) && !clickAt_) {
            seen_ = shown;
            clickAt_ = now + std::chrono::milliseconds(reaction_(random_));
        }
        if (!clickAt_ || now < *clickAt_) {
            return;
        }
        clickAt_.reset();
        const bool approve = seen_->peerDeviceID == expected_;
        const bool taken = host_.engine->respondToIncomingRequest(seen_->id, approve, false);
        ++clicks_;
        if (taken && approve) {
            ++approvals_;
        }
        if (!taken) {
            seen_.reset(); // a fresh look at what is there now
        }
    }

    int clicks() const { return clicks_; }
    int approvals() const { return approvals_; }

private:
    EngineHarness& host_;
    std::string expected_;
    std::optional<IncomingConnectionRequest> seen_;
    std::optional<std::chrono::steady_clock::time_point> clickAt_;
    std::mt19937 random_{44};
    std::uniform_int_distribution<int> reaction_{1500, 3000};
    int clicks_ = 0;
    int approvals_ = 0;
};

// A caller the host user expects asks, and asks again a second after a refusal, while the
// user watches the prompt; whether it was admitted within ten seconds.
bool approvedWithin(
    EngineHarness& host, HostUser& user, const Parties& parties, std::unique_ptr<ScriptedController> caller)
{
    user.expect(caller->deviceID());
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> askAt = started;
    bool first = true;
    bool admitted = false;
    while (!admitted && std::chrono::steady_clock::now() - started < servedWithin) {
        host.pace(1s);
        user.look();
        if (askAt && std::chrono::steady_clock::now() >= *askAt) {
            askAt.reset();
            if (!first) {
                parties.again(caller);
            }
            first = false;
            caller->sendHello();
            if (caller->readChallenge()) {
                caller->sendAuth();
            }
        }
        if (askAt) {
            std::this_thread::sleep_for(20ms); // a polling period, not a wait for an event
            continue;
        }
        if (const auto result = caller->readResult(20ms)) {
            admitted = result->accepted;
            if (!admitted) {
                askAt = std::chrono::steady_clock::now() + personRetries;
            }
        }
    }
    if (admitted) {
        endSession(host, *caller);
    }
    return admitted;
}

// An admitted peer sends twenty files at once: every one arrives whole.
void expectTwentyFilesArrive(ScriptedController& peer)
{
    for (int index = 0; index < 20; ++index) {
        const Bytes content(1000 + static_cast<std::size_t>(index) * 37, static_cast<std::uint8_t>(index));
        const Uuid id = Uuid::random();
        peer.sendSealed(SessionPayloadKind::fileOffer,
            toBytes(json::dump(FileOfferMessage{.transferID = id,
                .fileName = "file-" + std::to_string(index) + ".bin",
                .fileSize = content.size(),
                .sha256Hex = hexString(crypto::sha256(content)),
                .mimeType = "application/octet-stream"}
                                   .toJson())));
        peer.sendSealed(
            SessionPayloadKind::fileChunk, toBytes(json::dump(FileChunkMessage(id, 0, 1, content).toJson())));
    }
    int verified = 0;
    const auto until = std::chrono::steady_clock::now() + test::eventTimeout;
    while (verified < 20 && std::chrono::steady_clock::now() < until) {
        const auto payload = peer.readSealed(1s);
        if (payload && payload->kind == SessionPayloadKind::fileComplete) {
            verified += FileCompleteMessage::fromJson(json::parse(asText(payload->payload))).verified ? 1 : 0;
        }
    }
    EXPECT_EQ(verified, 20) << "files of a multi-file send that arrived whole";
}

// The owner's trusted device (pinging in its handshake, then sending twenty files at once), a
// new device with the right passphrase and an approval request, one after another, while `host`
// is attacked.
void expectServed(EngineHarness& host, const Parties& parties)
{
    auto owner = parties.fresh(Parties::owner);
    ASSERT_TRUE(owner);
    host.trust(owner->deviceID(), "Owner", owner->identityPublicKeyBase64());
    owner->sendFrame(WireFrameKind::ping, Bytes{7});
    const auto pong = owner->readFrame();
    EXPECT_TRUE(pong && pong->kind == WireFrameKind::pong && pong->payload == Bytes{7})
        << "a ping in the owner's handshake went unanswered";
    const int ownerTries = admittedWithin(host, parties, owner, {});
    EXPECT_GT(ownerTries, 0) << "the owner's trusted device was shut out";
    if (ownerTries > 0) {
        expectTwentyFilesArrive(*owner);
    }
    endSession(host, *owner);

    auto newcomer = parties.fresh(Parties::newcomer);
    ASSERT_TRUE(newcomer);
    ScriptedController::AuthOptions right;
    right.passphrase = passphrase;
    const int newcomerTries = admittedWithin(host, parties, newcomer, right);
    EXPECT_GT(newcomerTries, 0) << "the right passphrase was shut out";
    endSession(host, *newcomer);

    // The request stays before the host user, who answers it after a few seconds, as they
    // deny the others they see.
    HostUser user(host);
    auto requester = parties.fresh(Parties::requester);
    ASSERT_TRUE(requester);
    EXPECT_TRUE(approvedWithin(host, user, parties, std::move(requester)))
        << "the approval request was not approved within ten seconds";
    std::cout << "served under attack: owner in " << ownerTries << " tries, newcomer in " << newcomerTries
              << " tries, request approved\n";
}

Bytes helloFrame(EngineHarness& host)
{
    ScriptedController speaker(host.pool, host.port(), "127.0.9.1");
    return ScriptedController::encodeFrame(WireFrameKind::handshakeHello, speaker.helloMessage());
}

std::vector<std::string> addresses(const std::string& prefix, int count)
{
    std::vector<std::string> result;
    for (int index = 0; index < count; ++index) {
        result.push_back(prefix + std::to_string(index + 1));
    }
    return result;
}

// Attackers on a thread of their own, one address after another, a try every `interval` (or as
// fast as the host answers), until destroyed (two minutes at most). Each try is a new identity.
class Flood {
public:
    using Try = std::function<void(const std::string& address)>;
    Flood(std::vector<std::string> addresses, Try attempt, std::chrono::milliseconds interval = 0ms)
        : addresses_(std::move(addresses))
        , attempt_(std::move(attempt))
        , thread_([this, interval] {
            const auto until = std::chrono::steady_clock::now() + 2min;
            for (std::size_t index = 0; !stop_ && std::chrono::steady_clock::now() < until; ++index) {
                attempt_(addresses_[index % addresses_.size()]);
                ++tries_;
                std::this_thread::sleep_for(interval); // the attacker's pace, not a wait for an event
            }
        })
    {
    }
    ~Flood()
    {
        stop_ = true;
        thread_.join();
        std::cout << "the flood made " << tries_ << " tries\n";
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

private:
    const std::vector<std::string> addresses_;
    const Try attempt_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> tries_{0};
    std::thread thread_;
};

// Requests for the host user from many addresses, each left waiting.
std::shared_ptr<Flood> approvalFlood(
    EngineHarness& host, std::vector<std::string> from, std::chrono::milliseconds interval = 500ms)
{
    auto waiting = std::make_shared<std::deque<std::unique_ptr<ScriptedController>>>();
    const auto ask = [&host, waiting](const std::string& address) {
        auto asker = std::make_unique<ScriptedController>(host.pool, host.port(), address);
        asker->sendHello();
        if (asker->readChallenge()) {
            asker->sendAuth();
        }
        waiting->push_back(std::move(asker));
        if (waiting->size() > 24) {
            waiting->pop_front();
        }
    };
    // Two a second: each of 12 addresses keeps within its own five a minute for half a minute.
    return std::make_shared<Flood>(std::move(from), ask, interval);
}

// Wrong passphrases from many addresses.
std::shared_ptr<Flood> guessFlood(EngineHarness& host, std::vector<std::string> from)
{
    return std::make_shared<Flood>(std::move(from), [&host](const std::string& address) {
        ScriptedController guesser(host.pool, host.port(), address);
        ScriptedController::AuthOptions wrong;
        wrong.passphrase = "a wrong guess";
        guesser.handshake({}, wrong);
    });
}

// Runs `attack` while the legitimate parties come to the host directly, from `from`, once the
// attack has had `head` to take what it can.
void underAttack(Probe& probe, EngineHarness& host, const std::function<std::shared_ptr<void>()>& attack,
    const std::array<std::string, 3>& from, std::chrono::milliseconds head = 2s)
{
    host.setPassphrase(passphrase);
    probe.watchPort(host.port(), true);
    probe.start();
    const auto attacker = attack();
    whileAttacked(
        host, [] { return false; }, head);
    expectServed(host, directFrom(host, from));
}

const std::array<std::string, 3> fromIPv4{"127.0.7.1", "127.0.7.2", "127.0.7.3"};

std::vector<Case> servedUnderAttack()
{
    return {
        {"hello-then-silence from 12 addresses, reconnecting at once", {64, 80, 120s},
            [](Probe& probe) {
                EngineHarness host;
                underAttack(
                    probe, host,
                    [&] {
                        return std::make_shared<test::HandshakeHolders>(host.port(), addresses("127.0.5.", 12), 8,
                            test::HandshakeHolders::Style::helloThenSilence, helloFrame(host));
                    },
                    fromIPv4);
            }},
        {"slow-loris from 8 addresses, reconnecting at once", {64, 80, 120s},
            [](Probe& probe) {
                EngineHarness host;
                underAttack(
                    probe, host,
                    [&] {
                        return std::make_shared<test::HandshakeHolders>(host.port(), addresses("127.0.6.", 8), 8,
                            test::HandshakeHolders::Style::slowLoris, helloFrame(host));
                    },
                    fromIPv4);
            }},
        // One machine is given a whole /64: its addresses are one party, held to one party's places.
        {"hello-then-silence from 12 addresses of one IPv6 /64", {64, 80, 120s},
            [](Probe& probe) {
                std::string whyNot = test::whyNoPrivateNetworkNamespace();
                auto space = whyNot.empty() ? test::PrivateNetworkNamespace::enter(whyNot) : nullptr;
                if (!space) {
                    if (test::integrationRequired()) {
                        FAIL() << whyNot;
                    }
                    std::cout << "skipped: " << whyNot << "\n";
                    return;
                }
                ASSERT_EQ(test::ip({"link", "set", "lo", "up"}), 0);
                const auto attackers = addresses("fd5a:1:2:3::", 12);
                const std::array<std::string, 3> fromIPv6{"fd5a:1:2:4::1", "fd5a:1:2:5::1", "fd5a:1:2:6::1"};
                for (const auto& address : attackers) {
                    ASSERT_EQ(test::ip({"-6", "address", "add", address + "/128", "dev", "lo", "nodad"}), 0);
                }
                for (const auto& address : fromIPv6) {
                    ASSERT_EQ(test::ip({"-6", "address", "add", address + "/128", "dev", "lo", "nodad"}), 0);
                }
                // The engine and its threads are made in the namespace.
                EngineHarness host;
                underAttack(
                    probe, host,
                    [&] {
                        return std::make_shared<test::HandshakeHolders>(host.port(), attackers, 8,
                            test::HandshakeHolders::Style::helloThenSilence, helloFrame(host));
                    },
                    fromIPv6);
            }},
        {"approval requests from 12 addresses, each within its own limit", {64, 80, 120s},
            [](Probe& probe) {
                EngineHarness host;
                // Every address has asked once before the real request comes.
                underAttack(
                    probe, host, [&] { return approvalFlood(host, addresses("127.0.8.", 12)); }, fromIPv4, 7s);
            }},
        // Everyone through the relay comes from one address: the relay's. Each tunnel is a party
        // of its own, and a device the hello proves is one however many tunnels it opens.
        // Descriptors of the whole process: the relay, the tunnels' both ends and the bridges.
        {"through the relay: silent tunnels, wrong passphrases and requests", {64, 240, 180s},
            [](Probe& probe) {
                test::RelayTestServer relay;
                EngineHarness::Options options;
                options.startAgent = false;
                EngineHarness host(options);
                host.settings->directListenPort.set(test::freeTcpPort());
                ASSERT_TRUE(test::hostThroughRelay(host, relay));
                host.setPassphrase(passphrase);
                probe.start();
                test::RelayedControllers relayed(host, relay);
                std::vector<std::unique_ptr<ScriptedController>> attackers;
                for (int index = 0; index < 12; ++index) { // hello, then silence
                    attackers.push_back(relayed.connect());
                    ASSERT_TRUE(attackers.back());
                    attackers.back()->sendHello();
                }
                auto guesser = relayed.connect();
                ASSERT_TRUE(guesser);
                for (int index = 0; index < 10; ++index) {
                    ScriptedController::AuthOptions wrong;
                    wrong.passphrase = "a wrong guess";
                    guesser->handshake({}, wrong);
                    guesser = relayed.connect(*guesser);
                    ASSERT_TRUE(guesser);
                }
                for (int index = 0; index < 6; ++index) { // requests left waiting
                    attackers.push_back(relayed.connect());
                    ASSERT_TRUE(attackers.back());
                    attackers.back()->sendHello();
                    if (attackers.back()->readChallenge()) {
                        attackers.back()->sendAuth();
                    }
                }
                expectServed(host,
                    {[&](Parties::Who) { return relayed.connect(); },
                        [&](std::unique_ptr<ScriptedController>& controller) {
                            if (auto again = relayed.connect(*controller)) {
                                controller = std::move(again);
                            }
                        }});
                host.engine->stopHostAgent();
            }},
        {"passphrase guesses from 40 addresses, a new identity each time", {64, 80, 180s},
            [](Probe& probe) {
                EngineHarness host;
                underAttack(
                    probe, host, [&] { return guessFlood(host, addresses("127.0.4.", 40)); }, fromIPv4);
            }},
    };
}

// --- Attackers with many addresses: one machine may bind any address of a prefix routed to
// it, so thousands of IPv4 addresses or IPv6 /64s cost it nothing.

// A sanitizer keeps freed memory in quarantine and adds shadow memory: the resident bounds hold
// for the program as shipped, descriptors and time for every build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// Legitimate attempts per case: 1 in CI (time is short), 2 under a sanitizer, whose slower host
// may miss one as a loaded machine does; ZR_HOSTILE_TRIES=6 for the full count.
int triesPerCase()
{
    const char* text = std::getenv("ZR_HOSTILE_TRIES");
    const int tries = text != nullptr ? std::atoi(text) : (sanitized ? 2 : 1);
    return std::clamp(tries, 1, 20);
}

// How many of `tries` must be served: one in six may miss (5 of 6), and one of a few.
int servedAtLeast(int tries)
{
    return tries == 1 ? 1 : tries - std::max(1, tries / 6);
}

// Runs one legitimate try; its failures are kept in `why` instead of failing the test, which
// judges the tries together.
bool servedInTry(const std::function<void()>& attempt, std::string& why)
{
    ::testing::TestPartResultArray failures;
    {
        const ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        attempt();
    }
    for (int index = 0; index < failures.size(); ++index) {
        const auto& failure = failures.GetTestPartResult(index);
        why += std::string(failure.file_name() != nullptr ? failure.file_name() : "") + ":"
            + std::to_string(failure.line_number()) + ": " + failure.message() + "\n";
    }
    return failures.size() == 0;
}

// Enters a private network namespace in which a whole prefix is this machine's (a local route,
// and any of its addresses may be bound); nothing when none can be had (the case then skips,
// or fails where integration is required).
std::unique_ptr<test::PrivateNetworkNamespace> namespaceOwning(const std::string& prefix)
{
    std::string whyNot = test::whyNoPrivateNetworkNamespace();
    auto space = whyNot.empty() ? test::PrivateNetworkNamespace::enter(whyNot) : nullptr;
    if (space) {
        std::ofstream nonlocal("/proc/sys/net/ipv6/ip_nonlocal_bind");
        nonlocal << "1\n";
        if (test::ip({"link", "set", "lo", "up"}) != 0
            || test::ip({"-6", "route", "add", "local", prefix, "dev", "lo"}) != 0 || !nonlocal.flush()) {
            whyNot = "the namespace cannot route " + prefix + " to itself";
            space.reset();
        }
    }
    if (!space) {
        if (test::integrationRequired()) {
            ADD_FAILURE() << whyNot;
        } else {
            std::cout << "skipped: " << whyNot << "\n";
        }
    }
    return space;
}

// `count` IPv6 addresses, one in each /64 of the /48 `prefix48` ("fd5b:0:1").
std::vector<std::string> slash64s(const std::string& prefix48, int count)
{
    std::vector<std::string> result;
    for (int index = 0; index < count; ++index) {
        std::ostringstream address;
        address << prefix48 << ':' << std::hex << index + 1 << "::7";
        result.push_back(address.str());
    }
    return result;
}

// Attackers that hold handshakes, in `processes` processes of their own (each with its own
// descriptors, as separate attacking programs have), the sources dealt out among them. Killed
// on destruction, or gone after two minutes.
class HolderProcesses {
public:
    HolderProcesses(std::uint16_t port, const std::vector<std::string>& sources, int processes,
        test::HandshakeHolders::Style style, const Bytes& hello)
    {
        for (int process = 0; process < processes; ++process) {
            std::vector<std::string> share;
            for (std::size_t index = process; index < sources.size(); index += processes) {
                share.push_back(sources[index]);
            }
            const pid_t child = ::fork();
            if (child == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                rlimit limit{};
                ::getrlimit(RLIMIT_NOFILE, &limit);
                limit.rlim_cur = limit.rlim_max;
                ::setrlimit(RLIMIT_NOFILE, &limit);
                // No thread of its own: a forked copy of a process with threads may start none.
                test::HandshakeHolders holders(
                    port, std::move(share), 1, style, hello, 4500ms, test::HandshakeHolders::Start::onCaller);
                holders.holdHere();
                ::_exit(0);
            }
            if (child > 0) {
                children_.push_back(child);
            }
        }
    }
    ~HolderProcesses()
    {
        for (const pid_t child : children_) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
    HolderProcesses(const HolderProcesses&) = delete;
    HolderProcesses& operator=(const HolderProcesses&) = delete;

private:
    std::vector<pid_t> children_;
};

// A controller that answers its challenge three seconds after it came, with the right passphrase.
void expectSlowAnswerServed(EngineHarness& host, const std::string& address)
{
    ScriptedController slow(host.pool, host.port(), address);
    const auto started = std::chrono::steady_clock::now();
    bool admitted = false;
    while (!admitted && std::chrono::steady_clock::now() - started < servedWithin) {
        host.pace(1s);
        slow.sendHello();
        if (slow.readChallenge()) {
            std::this_thread::sleep_for(3s); // the controller's own pace, not a wait for an event
            host.pace(5s);
            ScriptedController::AuthOptions right;
            right.passphrase = passphrase;
            slow.sendAuth(right);
            const auto result = slow.readResult();
            admitted = result && result->accepted;
        }
        if (!admitted) {
            std::this_thread::sleep_for(personRetries); // the person's pause, not a wait for an event
            slow.reconnect(host.port());
        }
    }
    EXPECT_TRUE(admitted) << "a controller answering its challenge in 3 s was shut out";
    endSession(host, slow);
}

// The legitimate parties' tries under one attack, each try from addresses of its own (a party
// may put only five requests a minute before the user); a try is counted as served when all
// three were. Then a controller that takes three seconds to answer its challenge.
void servedEachTry(Probe& probe, EngineHarness& host, const std::function<std::shared_ptr<void>()>& attack)
{
    host.setPassphrase(passphrase);
    probe.watchPort(host.port(), true);
    probe.start();
    const auto attacker = attack();
    whileAttacked(
        host, [] { return false; }, 2s);
    const int tries = triesPerCase();
    int served = 0;
    std::string why;
    for (int attempt = 0; attempt < tries; ++attempt) {
        const auto first = 1 + 3 * attempt;
        served += servedInTry(
                      [&] {
                          expectServed(host,
                              directFrom(host,
                                  {"127.0.7." + std::to_string(first), "127.0.7." + std::to_string(first + 1),
                                      "127.0.7." + std::to_string(first + 2)}));
                      },
                      why)
            ? 1
            : 0;
    }
    std::cout << "served in " << served << " of " << tries << " tries\n";
    EXPECT_GE(served, servedAtLeast(tries)) << why;
    expectSlowAnswerServed(host, "127.0.7.200");
}

std::vector<Case> manyAddresses()
{
    const auto holders
        = [](EngineHarness& host, std::vector<std::string> sources, test::HandshakeHolders::Style style) {
              return [&host, sources = std::move(sources), style] {
                  return std::static_pointer_cast<void>(
                      std::make_shared<test::HandshakeHolders>(host.port(), sources, 1, style, helloFrame(host)));
              };
          };
    std::vector<std::string> seventy = addresses("127.0.12.", 70);
    return {
        {"hello-then-silence from 70 addresses, one place each, reconnecting at once", {64, 80, 240s},
            [=](Probe& probe) {
                EngineHarness host;
                servedEachTry(probe, host, holders(host, seventy, test::HandshakeHolders::Style::helloThenSilence));
            }},
        {"70 addresses renewing each place at 4.5 s", {64, 80, 240s},
            [=](Probe& probe) {
                EngineHarness host;
                servedEachTry(probe, host, holders(host, seventy, test::HandshakeHolders::Style::renewing));
            }},
        {"slow-loris from 70 addresses", {64, 80, 240s},
            [=](Probe& probe) {
                EngineHarness host;
                servedEachTry(probe, host, holders(host, seventy, test::HandshakeHolders::Style::slowLoris));
            }},
        {"500 addresses from 4 processes", {64, 100, 240s},
            [](Probe& probe) {
                EngineHarness host;
                auto sources = addresses("127.0.20.", 250);
                const auto more = addresses("127.0.21.", 250);
                sources.insert(sources.end(), more.begin(), more.end());
                servedEachTry(probe, host, [&] {
                    return std::make_shared<HolderProcesses>(
                        host.port(), sources, 4, test::HandshakeHolders::Style::helloThenSilence, helloFrame(host));
                });
            }},
        {"5,000 /64s of one /48 from 4 processes", {64, 100, 240s},
            [](Probe& probe) {
                const auto space = namespaceOwning("fd5b:0:1::/48");
                if (!space) {
                    return;
                }
                EngineHarness host;
                const test::LogCapture log(LogLevel::info);
                const auto started = std::chrono::steady_clock::now();
                servedEachTry(probe, host, [&] {
                    return std::make_shared<HolderProcesses>(host.port(), slash64s("fd5b:0:1", 5000), 4,
                        test::HandshakeHolders::Style::helloThenSilence, helloFrame(host));
                });
                std::size_t bytes = 0;
                for (const auto& line : log.lines()) {
                    bytes += line.size() + 1;
                }
                const double minutes
                    = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60.0;
                const double perMinute = static_cast<double>(bytes) / minutes;
                std::cout << "log_growth_under_5000_slash64s: " << perMinute / 1e6 << " MB/min (" << log.lines().size()
                          << " lines)\n";
                EXPECT_LE(perMinute, 1e6) << "the log grows by more than 1 MB a minute";
            }},
        {"passphrase guesses from 3,000 /64s of one /48", {64, 100, 240s},
            [](Probe& probe) {
                const auto space = namespaceOwning("fd5c:0:1::/48");
                if (!space) {
                    return;
                }
                EngineHarness host;
                auto checked = std::make_shared<std::atomic<int>>(0);
                const auto started = std::chrono::steady_clock::now();
                const auto guess = [&host, checked](const std::string& address) {
                    ScriptedController guesser(host.pool, host.port(), address);
                    ScriptedController::AuthOptions wrong;
                    wrong.passphrase = "a wrong guess";
                    const auto result = guesser.handshake({}, wrong);
                    if (result && !result->accepted && result->reason != "Rate limited \u2014 try again later") {
                        ++*checked;
                    }
                };
                const auto sources = slash64s("fd5c:0:1", 3000);
                servedEachTry(probe, host, [&] {
                    auto floods = std::make_shared<std::vector<std::shared_ptr<Flood>>>();
                    for (int part = 0; part < 3; ++part) {
                        floods->push_back(
                            std::make_shared<Flood>(std::vector<std::string>(sources.begin() + part * 1000,
                                                        sources.begin() + (part + 1) * 1000),
                                guess));
                    }
                    return floods;
                });
                const double minutes
                    = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60.0;
                std::cout << "checked_wrong_proofs: " << checked->load() << " in " << minutes * 60 << " s\n";
                EXPECT_LE(checked->load(), 60 * static_cast<int>(std::ceil(minutes)));
            }},
        // Every tunnel is a party of its own with no wider network: one that says nothing is
        // struck, and a relayed controller still gets a place. Descriptors of the whole process.
        {"through the relay: 70 silent tunnels, each opened anew once closed", {64, 700, 240s},
            [](Probe& probe) {
                test::RelayTestServer relay;
                EngineHarness::Options options;
                options.startAgent = false;
                EngineHarness host(options);
                host.settings->directListenPort.set(test::freeTcpPort());
                ASSERT_TRUE(test::hostThroughRelay(host, relay));
                host.setPassphrase(passphrase);
                probe.start();
                test::RelayedControllers relayed(host, relay);
                std::atomic<bool> stop{false};
                std::thread silent([&] {
                    std::vector<std::unique_ptr<ScriptedController>> held(70);
                    const auto until = std::chrono::steady_clock::now() + 2min;
                    while (!stop && std::chrono::steady_clock::now() < until) {
                        for (auto& tunnel : held) {
                            if (!tunnel || !tunnel->stillOpen(1ms)) {
                                tunnel = relayed.connect();
                            }
                        }
                    }
                });
                whileAttacked(
                    host, [] { return false; }, 3s);
                const Parties parties{[&](Parties::Who) { return relayed.connect(); },
                    [&](std::unique_ptr<ScriptedController>& controller) {
                        if (auto again = relayed.connect(*controller)) {
                            controller = std::move(again);
                        }
                    }};
                const int tries = triesPerCase();
                int served = 0;
                std::string why;
                for (int attempt = 0; attempt < tries; ++attempt) {
                    served += servedInTry([&] { expectServed(host, parties); }, why) ? 1 : 0;
                }
                std::cout << "served in " << served << " of " << tries << " tries\n";
                EXPECT_GE(served, servedAtLeast(tries)) << why;
                stop = true;
                silent.join();
                host.engine->stopHostAgent();
            }},
    };
}

class HostilePeers : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit desktop = saved_;
        desktop.rlim_cur = std::min<rlim_t>(1024, saved_.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &desktop);
    }
    static void TearDownTestSuite() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

    static void runTable(const std::vector<Case>& cases)
    {
        // ZR_HOSTILE_CASE picks the cases whose names contain it, to measure one attack alone.
        const char* only = std::getenv("ZR_HOSTILE_CASE");
        for (const auto& c : cases) {
            if (only != nullptr && c.name.find(only) == std::string::npos) {
                continue;
            }
            SCOPED_TRACE(c.name);
            Probe probe;
            c.run(probe);
            const Bounds cost = probe.finish();
            std::cout << "attack \"" << c.name << "\": resident +" << cost.residentGrowthMB << " MB, "
                      << cost.descriptors << " descriptors, " << cost.time.count() << " s\n";
            if (!sanitized) {
                EXPECT_LE(cost.residentGrowthMB, c.bounds.residentGrowthMB);
            }
            EXPECT_LE(cost.descriptors, c.bounds.descriptors);
            EXPECT_LE(cost.time, c.bounds.time);
        }
    }

    static inline rlimit saved_{};
};

TEST_F(HostilePeers, BeforeLogin)
{
    runTable(beforeLogin());
}

TEST_F(HostilePeers, TheRealPartiesAreServedUnderAttack)
{
    runTable(servedUnderAttack());
}

TEST_F(HostilePeers, TheRealPartiesAreServedUnderAttackFromManyAddresses)
{
    runTable(manyAddresses());
}

TEST_F(HostilePeers, AsAnAdmittedController)
{
    runTable(admittedController());
}

TEST_F(HostilePeers, AsAHost)
{
    runTable(hostileHost());
}

TEST_F(HostilePeers, AsTheRelay)
{
    runTable(hostileRelay());
}

// --- The host user as a person, while requests flood the prompt.

// Sessions the host admitted for anyone but `legitimate`: each one a click meant for another.
int admittedOthers(EngineHarness& host, const std::set<std::string>& legitimate)
{
    host.runMain();
    int count = 0;
    for (const auto& event : host.auditLogger->events()) {
        if (event.message.starts_with("Authorized incoming session started")
            && !legitimate.contains(event.peerID.value_or(""))) {
            count += static_cast<int>(event.count);
        }
    }
    return count;
}

// Requests from parties that each ask once (a fresh /64 of one /48, or a fresh identity through
// the relay), at 0.5 s and at 3 s: the owner's trusted device and a new device with the right
// passphrase are served, and six callers the host user expects are each approved within ten
// seconds in at least five of six tries, while the user's clicks never admit anyone else.
TEST_F(HostilePeers, ApprovalFloodsNeverTurnAClickToAnotherRequest)
{
    struct Flooded {
        std::string name;
        bool relayed;
        std::chrono::milliseconds interval;
    };
    for (const Flooded& c : std::vector<Flooded>{
             {"fresh /64s of one /48 every 0.5 s", false, 500ms},
             {"fresh /64s of one /48 every 3 s", false, 3000ms},
             {"fresh identities through the relay every 0.5 s", true, 500ms},
             {"fresh identities through the relay every 3 s", true, 3000ms},
         }) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<test::PrivateNetworkNamespace> space;
        std::vector<std::string> floodFrom;
        if (!c.relayed) {
            std::string whyNot = test::whyNoPrivateNetworkNamespace();
            space = whyNot.empty() ? test::PrivateNetworkNamespace::enter(whyNot) : nullptr;
            if (!space) {
                if (test::integrationRequired()) {
                    FAIL() << whyNot;
                }
                std::cout << "skipped: " << whyNot << "\n";
                return;
            }
            ASSERT_EQ(test::ip({"link", "set", "lo", "up"}), 0);
            const int count = c.interval < 1s ? 120 : 24;
            for (int index = 1; index <= count; ++index) {
                std::ostringstream address;
                address << "fd5a:77:0:" << std::hex << index << "::1";
                floodFrom.push_back(address.str());
                ASSERT_EQ(test::ip({"-6", "address", "add", floodFrom.back() + "/128", "dev", "lo", "nodad"}), 0);
            }
        }
        std::optional<test::RelayTestServer> relay;
        EngineHarness::Options options = quietHost();
        if (c.relayed) {
            relay.emplace();
            options.startAgent = false;
        }
        EngineHarness host(options);
        std::unique_ptr<test::RelayedControllers> relayedFlood;
        std::unique_ptr<test::RelayedControllers> relayedParties;
        if (c.relayed) {
            host.settings->directListenPort.set(test::freeTcpPort());
            ASSERT_TRUE(test::hostThroughRelay(host, *relay));
            relayedFlood = std::make_unique<test::RelayedControllers>(host, *relay);
            relayedParties = std::make_unique<test::RelayedControllers>(host, *relay);
        }
        host.setPassphrase(passphrase);
        // A party of its own for every caller, through the relay or from an address of its own;
        // a caller tries again as the same device from the same place.
        int partyIndex = 0;
        const Parties parties{[&](Parties::Who) -> std::unique_ptr<ScriptedController> {
                                  ++partyIndex;
                                  if (c.relayed) {
                                      return relayedParties->connect();
                                  }
                                  return std::make_unique<ScriptedController>(
                                      host.pool, host.port(), "127.0." + std::to_string(100 + partyIndex) + ".1");
                              },
            [&](std::unique_ptr<ScriptedController>& caller) {
                if (!c.relayed) {
                    caller->reconnect(host.port());
                } else if (auto next = relayedParties->connect(*caller)) {
                    caller = std::move(next);
                }
            }};

        std::shared_ptr<void> flood;
        if (c.relayed) {
            auto waiting = std::make_shared<std::deque<std::unique_ptr<ScriptedController>>>();
            flood = std::make_shared<Flood>(
                std::vector<std::string>{"relay"},
                [&relayedFlood, waiting](const std::string&) {
                    auto asker = relayedFlood->connect();
                    if (!asker) {
                        return;
                    }
                    asker->sendHello();
                    if (asker->readChallenge()) {
                        asker->sendAuth();
                    }
                    waiting->push_back(std::move(asker));
                    if (waiting->size() > 24) {
                        waiting->pop_front();
                    }
                },
                c.interval);
        } else {
            flood = approvalFlood(host, floodFrom, c.interval);
        }
        HostUser user(host);
        std::set<std::string> legitimate;
        const auto started = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - started < 1500ms) { // the flood's head start
            host.pace(1s);
            user.look();
            std::this_thread::sleep_for(20ms); // a polling period, not a wait for an event
        }

        auto owner = parties.fresh(Parties::owner);
        ASSERT_TRUE(owner);
        legitimate.insert(owner->deviceID());
        host.trust(owner->deviceID(), "Owner", owner->identityPublicKeyBase64());
        EXPECT_GT(admittedWithin(host, parties, owner, {}), 0) << "the owner's trusted device was shut out";
        endSession(host, *owner);
        auto newcomer = parties.fresh(Parties::newcomer);
        ASSERT_TRUE(newcomer);
        legitimate.insert(newcomer->deviceID());
        ScriptedController::AuthOptions right;
        right.passphrase = passphrase;
        EXPECT_GT(admittedWithin(host, parties, newcomer, right), 0) << "the right passphrase was shut out";
        endSession(host, *newcomer);

        int approved = 0;
        // Three callers in CI, the full six with ZR_HOSTILE_TRIES=6; one in six may miss.
        const int tries = std::max(3, triesPerCase());
        for (int index = 0; index < tries; ++index) {
            auto caller = parties.fresh(Parties::requester);
            ASSERT_TRUE(caller);
            legitimate.insert(caller->deviceID());
            approved += approvedWithin(host, user, parties, std::move(caller)) ? 1 : 0;
        }
        flood.reset();
        const int others = admittedOthers(host, legitimate);
        std::cout << "approval flood \"" << c.name << "\": " << approved << " of " << tries
                  << " callers approved within 10 s, " << others << " others admitted by the user's " << user.clicks()
                  << " clicks\n";
        EXPECT_GE(approved, servedAtLeast(tries));
        EXPECT_EQ(others, 0) << "a click admitted a request it was not meant for";
        if (c.relayed) {
            host.engine->stopHostAgent();
        }
    }
}

} // namespace
} // namespace zr
