#include "support/EngineHarness.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/ip/tcp.hpp>

#include "support/Sync.h"

namespace zr::test {

std::uint16_t freeTcpPort()
{
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::tcp::v4(), 0});
    return acceptor.local_endpoint().port();
}

EngineHarness::EngineHarness(Options options)
{
    settings = std::make_shared<SettingsStore>(std::make_shared<UserDefaults>(std::nullopt), "host");
    deviceStore = std::make_shared<DeviceStore>(keychain, folder.path(), false, clock);
    auditLogger = SecurityAuditLogger::create(mainQueue, std::nullopt, clock);
    analytics = std::make_shared<AnalyticsTracker>(settings, folder.path(), false, clock);
    screen = SyntheticCaptureSource::makeControl(quadrantPicture(320, 240));

    RemoteSessionPlatform platform;
    platform.mainQueue = mainQueue;
    platform.clock = clock;
    platform.scheduler = options.engineScheduler ? options.engineScheduler : scheduler;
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
    platform.downloadFolder = folder.path() / "downloads";

    settings->relayEnabled.set(false);
    settings->allowIncomingConnections.set(true);
    settings->deviceDisplayName.set("Engine Host");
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
    return eventually([&] {
        mainQueue->runPending();
        return condition();
    });
}

void EngineHarness::advanceSettled(Duration by)
{
    scheduler->advance(by);
    auto ran = std::make_shared<std::promise<void>>();
    engine->sessionQueue()->post([ran] { ran->set_value(); });
    EXPECT_EQ(ran->get_future().wait_for(eventTimeout), std::future_status::ready);
    mainQueue->runPending();
}

void EngineHarness::pace(Duration cap)
{
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::duration_cast<Duration>(now - std::exchange(pacedAt_, now));
    scheduler->advance(std::min(elapsed, cap));
}

std::vector<std::string> EngineHarness::auditMessages()
{
    mainQueue->runPending();
    std::vector<std::string> messages;
    for (const auto& event : auditLogger->events()) {
        messages.insert(messages.end(), static_cast<std::size_t>(event.count), event.message);
    }
    return messages;
}

bool EngineHarness::audited(const std::string& message)
{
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
