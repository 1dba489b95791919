// Hostile peers against a real engine on loopback, one table per place an attacker stands:
// before login, as an admitted controller, as a host, as the relay. Each attack is bounded in
// count and time, and each case has bounds on what it may cost the attacked engine: memory
// (resident set growth), descriptors (its sockets on the attacked port, or all of them) and
// time, read from /proc while the attack runs. The engine runs in this process; the attackers
// hold almost nothing (they never buffer what they do not read). The process runs with the
// desktop's usual limit of 1,024 descriptors.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "Models/CaptureError.h"
#include "Network/RelayClient.h"
#include "Support/Json.h"
#include "support/EngineHarness.h"
#include "support/EnginePair.h"
#include "support/RelayTestServer.h"
#include "support/ScriptedController.h"
#include "support/Sync.h"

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
        {"pings from connections in their handshake, never reading", {24, 8, 60s},
            [](Probe& probe) {
                EngineHarness host;
                probe.watchPort(host.port(), true);
                std::vector<std::unique_ptr<ScriptedController>> flooders;
                for (int index = 0; index < 4; ++index) {
                    flooders.push_back(std::make_unique<ScriptedController>(host.pool, host.port()));
                }
                probe.start();
                const Bytes ping = ScriptedController::encodeFrame(WireFrameKind::ping, Bytes(60'000, 1));
                for (int round = 0; round < 200; ++round) {
                    for (auto& flooder : flooders) {
                        flooder->sendRaw(ping);
                    }
                }
                for (auto& flooder : flooders) {
                    EXPECT_FALSE(flooder->readFrame(100ms).has_value()) << "a pong before login";
                }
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
        {"passphrase guesses, a new identity and address for each", {16, 8, 300s},
            [](Probe& probe) {
                EngineHarness host;
                host.setPassphrase("correct horse battery");
                probe.watchPort(host.port(), true);
                probe.start();
                int reachedThePassphrase = 0;
                for (int index = 0; index < 60; ++index) {
                    ScriptedController guesser(host.pool, host.port(), from(index));
                    ScriptedController::AuthOptions wrong;
                    wrong.passphrase = "guess number " + std::to_string(index);
                    const auto result = guesser.handshake({}, wrong);
                    ASSERT_TRUE(result.has_value());
                    reachedThePassphrase += result->reason != "Rate limited \u2014 try again later" ? 1 : 0;
                }
                // All within one minute of the host's clock.
                std::cout << "passphrase_guesses_per_minute: " << reachedThePassphrase << " guesses\n";
                EXPECT_LE(reachedThePassphrase, 30);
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
        for (const auto& c : cases) {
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

} // namespace
} // namespace zr
