#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Security/AuditLogger.h"
#include "Security/DeviceIdentityManager.h"
#include "Security/KeychainStore.h"
#include "Security/RateLimiter.h"
#include "Session/RemoteSessionEngine.h"
#include "Storage/AnalyticsTracker.h"
#include "Storage/DeviceStore.h"
#include "Storage/SettingsStore.h"
#include "Storage/UserDefaults.h"
#include "Support/Clock.h"
#include "Support/MainQueue.h"
#include "Support/Scheduler.h"
#include "Support/SerialQueue.h"
#include "support/TempDir.h"
#include "support/VideoSupport.h"

namespace zr::test {

// A free TCP port on loopback, for a listener that takes its port from the settings.
std::uint16_t freeTcpPort();

// A real engine on real sockets, with in-memory stores, a main queue the test runs by hand,
// fake time for the engine's timers, and a synthetic screen unless the test gives a capture
// environment. The limiter is the application's: 5 attempts in 300 s, 300 s lock-out.
class EngineHarness {
public:
    struct Options {
        // When set, replaces the synthetic screen (the real X display, for one).
        std::optional<ScreenCaptureEngine::Environment> capture;
        InputInjector::DeviceFactory inputDevice;
        std::shared_ptr<Pasteboard> pasteboard;
        std::function<std::unique_ptr<ServicePublisher>()> servicePublisher;
        std::shared_ptr<SystemEvents> systemEvents;
        std::shared_ptr<NetworkPathMonitor> pathMonitor;
        // Settings the engine reads once, when it is made.
        std::function<void(SettingsStore&)> configure;
        bool startAgent = true;
        // The engine's timers run here instead of on the fake scheduler (a real one, for the
        // shapes callers see in real time); capture pacing stays in fake time.
        std::shared_ptr<Scheduler> engineScheduler;
        // The engine's timers run on its own real-time scheduler, on this harness's pool, as the
        // program runs them (so none outlives the harness).
        bool realTimers = false;
        // The engine's clock, when not the fake one (the real one, with a real scheduler).
        std::shared_ptr<Clock> engineClock;
        std::optional<Duration> handshakeTimeLimit;
        std::function<std::vector<std::string>(const std::string& deviceID)> localNetworkAddresses;
        // When set, the secrets go to this Secret Service (and a vault in the harness's folder)
        // instead of staying in memory.
        std::shared_ptr<SecretBackend> secretBackend;
        // Looks up host and relay names; the system's when absent.
        std::shared_ptr<HostResolver> resolver;
    };

    EngineHarness() : EngineHarness(Options{}) { }
    explicit EngineHarness(Options options);
    ~EngineHarness();

    // Runs the main queue until the condition holds (fails the test on time-out).
    bool until(const std::function<bool()>& condition);
    void runMain() { mainQueue->runPending(); }
    // Moves fake time on by `by`, then waits until the engine's session queue has run what
    // fell due (a tick sees the clock where it stopped) and runs the main queue.
    void advanceSettled(Duration by);
    // Moves fake time on by the real time since the last call, at most `cap`: the engine's
    // timers (capture pacing, handshake and stall limits) keep their proportion to the work
    // they wait for, however slow the machine.
    void pace(Duration cap = std::chrono::milliseconds(20));

    // The audit log's messages, newest first, a repeated event's once for each time it happened
    // (runs the main queue first).
    std::vector<std::string> auditMessages();
    bool audited(const std::string& message);

    void trust(const std::string& deviceID, const std::string& name, const std::string& publicKeyBase64);
    void setPassphrase(const std::string& passphrase) { identity->setUnattendedPassphrase(passphrase); }

    std::uint16_t port() const { return port_; }

    IoPool pool{3};
    TempDir folder;
    std::shared_ptr<ManualMainQueue> mainQueue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>(clock);
    std::shared_ptr<KeychainStore> keychain = std::make_shared<KeychainStore>("test.engine", true);
    std::shared_ptr<DeviceIdentityManager> identity = std::make_shared<DeviceIdentityManager>(keychain);
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<DeviceStore> deviceStore;
    std::shared_ptr<SecurityAuditLogger> auditLogger;
    std::shared_ptr<AnalyticsTracker> analytics;
    std::shared_ptr<AuthRateLimiter> limiter = std::make_shared<AuthRateLimiter>(5, 300.0, 300.0);
    std::shared_ptr<SyntheticCaptureSource::Control> screen;
    std::shared_ptr<RemoteSessionEngine> engine;

private:
    std::chrono::steady_clock::time_point pacedAt_ = std::chrono::steady_clock::now();
    std::uint16_t port_ = 0;
};

// A harness whose engine does not start its host agent (no listener, no advertisement).
inline EngineHarness::Options withoutListener()
{
    EngineHarness::Options options;
    options.startAgent = false;
    return options;
}

} // namespace zr::test
