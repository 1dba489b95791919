/*
 * Builds a session engine around fakes and temporary storage, drives it from the test's thread,
 * and takes it down in order. The constructor fills a platform description from the options,
 * applies the settings, creates the engine and, if asked, starts the host agent on a free port.
 * After that, time moves through the fake scheduler, and work for the main queue runs when a
 * helper here pumps it, so tests wait through these helpers instead of sleeping. The destructor
 * waits for the engine to let go of the shared scheduler.
 */
#include "support/EngineHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <random>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "support/Sync.h"

namespace zr::test {

namespace {

// The lowest port the kernel hands to outgoing connections (32768 when it cannot be read).
unsigned firstEphemeralPort()
{
    // A failed read or a value of 10000 or less gives 32768, so the caller's subtraction of 10000
    // stays positive. For example, a range starting at 1024 yields 32768.
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0;
    return range >> low && low > 10'000 ? low : 32'768;
}

// Whether a listener of any address family could bind the port now.
bool bindable(std::uint16_t port)
{
    boost::asio::io_context context;
    boost::system::error_code error;
    boost::asio::ip::tcp::acceptor acceptor(context);
    acceptor.open(boost::asio::ip::tcp::v6(), error);
    if (!error) {
        // With v6_only off, one IPv6 socket covers IPv4 as well, so a port held by an IPv4
        // listener also counts as taken. The IPv4 attempt below is for machines where an IPv6
        // socket cannot be opened.
        acceptor.set_option(boost::asio::ip::v6_only(false), error);
        acceptor.bind({boost::asio::ip::tcp::v6(), port}, error);
        return !error;
    }
    acceptor.open(boost::asio::ip::tcp::v4(), error);
    acceptor.bind({boost::asio::ip::tcp::v4(), port}, error);
    return !error;
}

} // namespace

// Below the ephemeral range: while a test closes a listener and opens the next on the same
// port, an outgoing connection of any program on the machine could otherwise take the port.
std::uint16_t freeTcpPort()
{
    const unsigned low = 10'000;
    const unsigned span = firstEphemeralPort() - low;
    // Shared by all callers in the process, so successive calls move on to other ports; the random
    // start makes separate test processes unlikely to try the same ones. With a span of 22768 and
    // a start of 5, the tries are 10005, 17924, 25843, then 10994 after wrapping.
    static std::atomic<unsigned> next{static_cast<unsigned>(std::random_device{}())};
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<std::uint16_t>(low + next.fetch_add(7919) % span);
        if (bindable(port)) {
            return port;
        }
    }
    // After 1000 failed tries the kernel picks the port, which may then lie in the ephemeral
    // range.
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::tcp::v4(), 0});
    return acceptor.local_endpoint().port();
}

EngineHarness::EngineHarness(Options options)
{
    // Without a secret backend this block is skipped, and the device store and engine receive
    // whatever keychain and identity already hold.
    if (options.secretBackend) {
        keychain = std::make_shared<KeychainStore>("test.engine", options.secretBackend, folder.path() / "vault");
        identity = std::make_shared<DeviceIdentityManager>(keychain);
    }
    settings = std::make_shared<SettingsStore>(std::make_shared<UserDefaults>(std::nullopt), "host");
    deviceStore = std::make_shared<DeviceStore>(keychain, folder.path(), false, clock);
    auditLogger = SecurityAuditLogger::create(mainQueue, std::nullopt, clock);
    analytics = std::make_shared<AnalyticsTracker>(settings, folder.path(), false, clock);
    screen = SyntheticCaptureSource::makeControl(quadrantPicture(320, 240));

    RemoteSessionPlatform platform;
    platform.mainQueue = mainQueue;
    platform.clock = options.engineClock ? options.engineClock : clock;
    // Real timers win over a scheduler given in the options; with neither, the engine shares the
    // harness's fake one.
    platform.scheduler = options.realTimers ? nullptr : options.engineScheduler ? options.engineScheduler : scheduler;
    // A plain pointer: the pool must outlive the engine, which is why the destructor waits.
    platform.pool = &pool;
    if (options.handshakeTimeLimit) {
        platform.handshakeTimeLimit = *options.handshakeTimeLimit;
    }
    if (options.capture) {
        platform.capture = *options.capture;
    } else {
        platform.capture.sourceFactory
            = [control = screen] { return std::make_unique<SyntheticCaptureSource>(control); };
        platform.capture.clock = clock;
        platform.capture.scheduler = scheduler;
    }
    platform.inputDevice = options.inputDevice ? options.inputDevice : [] { return std::unique_ptr<InputDevice>(); };
    platform.pasteboard = options.pasteboard;
    platform.localIPv4Address = [] { return std::optional<std::string>("192.0.2.7"); };
    platform.osVersion = "Test OS";
    platform.servicePublisher = options.servicePublisher;
    platform.systemEvents = options.systemEvents;
    platform.pathMonitor = options.pathMonitor;
    platform.localNetworkAddresses = options.localNetworkAddresses;
    platform.resolver = options.resolver;
    platform.downloadFolder = folder.path() / "downloads";

    settings->relayEnabled.set(false);
    settings->allowIncomingConnections.set(true);
    settings->deviceDisplayName.set("Engine Host");
    // Runs after the defaults so a test can override them, and before the engine is created. A
    // listen port set here is replaced below when the agent starts.
    if (options.configure) {
        options.configure(*settings);
    }
    engine = RemoteSessionEngine::create(
        identity, settings, deviceStore, auditLogger, analytics, limiter, std::move(platform));
    if (options.startAgent) {
        settings->directListenPort.set(freeTcpPort());
        engine->startHostAgent();
        EXPECT_TRUE(until([&] { return engine->isHostListenerRunning.value(); }));
        port_ = engine->listeningPort();
    }
}

EngineHarness::~EngineHarness()
{
    if (engine) {
        engine->stopHostAgent();
        engine->disconnect("Application quit");
        mainQueue->runPending();
        // The weak pointer shows when the last owner is gone without keeping the engine alive. A
        // scheduler count of 1 means only the harness still holds it, so a test that keeps its own
        // copy makes this wait fail.
        const std::weak_ptr<RemoteSessionEngine> gone = engine;
        engine.reset();
        // What the engine started (capture, clipboard polling, relay) lets go of the fake
        // scheduler and the engine's queues before the pool they live on goes away.
        EXPECT_TRUE(eventually([&] {
            mainQueue->runPending();
            return gone.expired() && scheduler.use_count() == 1;
        }));
    }
    mainQueue->runPending();
}

bool EngineHarness::until(const std::function<bool()>& condition)
{
    // Main queue tasks run before each check, so the condition can depend on work the engine
    // posted there.
    return eventually([&] {
        mainQueue->runPending();
        return condition();
    });
}

void EngineHarness::advanceSettled(Duration by)
{
    scheduler->advance(by);
    // The marker queues behind what the advance posted to the session queue, so its turn shows
    // that work is done. The promise is shared so a marker running after the timeout still has
    // something to set.
    auto ran = std::make_shared<std::promise<void>>();
    engine->sessionQueue()->post([ran] { ran->set_value(); });
    EXPECT_EQ(ran->get_future().wait_for(eventTimeout), std::future_status::ready);
    mainQueue->runPending();
}

void EngineHarness::pace(Duration cap)
{
    const auto now = std::chrono::steady_clock::now();
    // The exchange stores the new time even when the cap applies, so the excess is dropped, not
    // carried over. With a cap of 50 ms, a gap of 200 ms advances 50 ms, and a call 10 ms later
    // advances 10 ms.
    const auto elapsed = std::chrono::duration_cast<Duration>(now - std::exchange(pacedAt_, now));
    scheduler->advance(std::min(elapsed, cap));
}

std::vector<std::string> EngineHarness::auditMessages()
{
    mainQueue->runPending();
    std::vector<std::string> messages;
    for (const auto& event : auditLogger->events()) {
        // An event stands for count occurrences, so a count of 3 adds its message three times and
        // tests can count repeats.
        messages.insert(messages.end(), static_cast<std::size_t>(event.count), event.message);
    }
    return messages;
}

bool EngineHarness::audited(const std::string& message)
{
    // Fetches the log afresh on each try and needs an exact match of the whole message.
    return until([&] {
        const auto messages = auditMessages();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    });
}

void EngineHarness::trust(const std::string& deviceID, const std::string& name, const std::string& publicKeyBase64)
{
    deviceStore->markTrusted(deviceID, name, publicKeyBase64);
}

} // namespace zr::test
