/*
 * Puts the application's state object on top of an engine harness, so that a test can act through
 * the interface's side and look at the engine's side in one process. The harness comes first, with
 * a free listening port and its own host agent left off; its stores, clock, scheduler and queue
 * are then handed to AppState as services. What is posted to the main queue waits until a test
 * runs it, and timed work waits until the fake time is moved on. Tests that connect two sides run
 * both queues together through the until helper.
 */
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "AppState.h"
#include "DeviceRecord.h"
#include "support/EngineHarness.h"
#include "support/FakePasteboard.h"
#include "support/Sync.h"

namespace zr::test {

// A browser that finds nothing unless the test hands it results.
class QuietBrowser final : public ServiceBrowser {
public:
    // Lives outside the browser because the factory gives each browser away as a unique_ptr; the
    // start count stays readable here, under the mutex.
    struct Shared {
        std::mutex mutex;
        int started = 0;
    };
    explicit QuietBrowser(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) { }
    void start(std::string, ResultsHandler) override
    {
        std::lock_guard lock(shared_->mutex);
        ++shared_->started;
    }
    void stop() override { }

private:
    std::shared_ptr<Shared> shared_;
};

inline EngineHarness::Options onFreePort(EngineHarness::Options options = {})
{
    options.startAgent = false; // the application starts the host side
    // The caller's function is taken out before its place is filled, then called after the port is
    // set, so a test's own settings have the last word.
    auto configure = std::move(options.configure);
    options.configure = [configure](SettingsStore& settings) {
        settings.directListenPort.set(freeTcpPort());
        if (configure) {
            configure(settings);
        }
    };
    return options;
}

// The application's state over a real engine with in-memory stores and fake time.
struct AppRig {
    explicit AppRig(EngineHarness::Options options = {}, bool permissionsGranted = true,
        const std::function<void(EngineHarness&)>& beforeStart = {})
        : harness(onFreePort(std::move(options)))
    {
        // Runs while the harness exists and AppState does not, so data saved here is what the
        // start-up finds.
        if (beforeStart) {
            beforeStart(harness);
        }
        AppServices services;
        services.mainQueue = harness.mainQueue;
        services.clock = harness.clock;
        services.scheduler = harness.scheduler;
        services.l10n = LocalizationManager::create(
            defaults, harness.mainQueue,
            [](std::string_view name) -> std::optional<std::string> {
                // LANG alone has an answer, so the interface starts in English whatever the
                // machine's environment says.
                if (name == "LANG") {
                    return "en_US.UTF-8";
                }
                return std::nullopt;
            },
            nullptr);
        services.settings = harness.settings;
        services.deviceStore = harness.deviceStore;
        // Stored before the permission manager is made, so even its first check reads the test's
        // choice.
        screenRecording->store(permissionsGranted);
        accessibility->store(permissionsGranted);
        services.permissions = PermissionManager::create(harness.mainQueue,
            {[flag = screenRecording] { return flag->load(); }, [flag = accessibility] { return flag->load(); }},
            harness.folder.path() / "autostart", "/usr/bin/zorvane");
        services.auditLogger = harness.auditLogger;
        services.analytics = harness.analytics;
        services.identity = harness.identity;
        services.sessionEngine = harness.engine;
        // This device's ID is the start-up's to set, once it has the identity.
        services.bonjour = BonjourDiscovery::create(
            std::string(), harness.mainQueue, [shared = browsers] { return std::make_unique<QuietBrowser>(shared); },
            harness.clock);
        services.pasteboard = pasteboard;
        services.osVersion = "Debian GNU/Linux 12 (bookworm)";
        services.architecture = "x86_64";
        app = std::make_unique<AppState>(std::move(services));
    }
    ~AppRig()
    {
        // The state goes while the engine and stores it uses still exist; the queue then runs once
        // more for whatever its end left posted.
        app.reset();
        harness.runMain();
    }
    AppRig(const AppRig&) = delete;
    AppRig& operator=(const AppRig&) = delete;

    RemoteSessionEngine& engine() { return *harness.engine; }
    void run() { harness.runMain(); }
    // Moves the interface's fake time on and runs what fell due.
    void advance(std::chrono::milliseconds by)
    {
        // Due timers may post to the main queue, so the queue runs after the time has moved.
        harness.scheduler->advance(by);
        harness.runMain();
    }
    RemoteDevice hostRecord(EngineHarness& host) const
    {
        RemoteDevice device;
        device.id = host.identity->deviceID();
        device.name = "Engine Host";
        device.directHost = "127.0.0.1";
        device.directPort = host.port();
        return device;
    }

    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(std::nullopt);
    std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
    std::shared_ptr<QuietBrowser::Shared> browsers = std::make_shared<QuietBrowser::Shared>();
    EngineHarness harness;
    std::unique_ptr<AppState> app;
    // What the permission checks answer; a test may change it between checks.
    std::shared_ptr<std::atomic<bool>> screenRecording = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<bool>> accessibility = std::make_shared<std::atomic<bool>>(true);
};

// Runs both sides' main queues, and the host's capture pacing, until the condition holds.
inline bool until(AppRig& rig, EngineHarness& other, const std::function<bool()>& condition)
{
    // Either side may be waiting for work on the other's queue, so each try runs both before it
    // reads the condition.
    return eventually([&] {
        rig.run();
        other.runMain();
        other.pace();
        rig.harness.pace();
        return condition();
    });
}

} // namespace zr::test
