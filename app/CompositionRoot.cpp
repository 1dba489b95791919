/*
 * Wires the real platform into the service set from the bottom up: each service takes shared
 * pointers to the ones built before it, so the main queue and clock come first and the session
 * engine comes last. What the interface never reaches, such as the keychain and the rate limiter,
 * stays in members of the root, which passes it on and releases it in turn. AppState gets a copy
 * of the finished set and runs the rest of the start-up in its constructor. A reset in the
 * destructor drops only the root's own reference, so an object lives on while another service
 * still holds it.
 */
#include "CompositionRoot.h"

#include <sys/utsname.h>

#include <QCoreApplication>

#include "AppState.h"
#include "Localization/CountryLookup.h"
#include "Platform/AvahiServicePublisher.h"
#include "Platform/LinuxSystemEvents.h"
#include "Platform/NetlinkPathMonitor.h"
#include "Platform/PlatformDefaults.h"
#include "QtMainQueue.h"
#include "QtPasteboard.h"
#include "Security/KeychainStore.h"
#include "Security/RateLimiter.h"
#include "Storage/UserDefaults.h"
#include "Support/OsVersion.h"
#include "Support/SerialQueue.h"
#include "Support/StorePaths.h"
#include "Support/XdgPaths.h"
#include "Transfer/FileTransferManager.h"

namespace zr {

namespace {

std::optional<std::string> processVariable(std::string_view name)
{
    // The value is copied at once, because a later change to the environment may invalidate
    // getenv's pointer. An unset variable gives nullopt, while one set to nothing gives an empty
    // string.
    const char* value = std::getenv(std::string(name).c_str()); // NOLINT(concurrency-mt-unsafe): read at start-up
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::string machineArchitecture()
{
    // The kernel's machine name, such as x86_64 or aarch64. A failed call or an empty field gives
    // "unknown", so the device record never shows a blank.
    utsname name{};
    if (::uname(&name) != 0 || name.machine[0] == '\0') {
        return "unknown";
    }
    return name.machine;
}

std::filesystem::path programPath()
{
    const auto path = QCoreApplication::applicationFilePath();
    if (!path.isEmpty()) {
        return path.toStdString();
    }
    // Reached only when Qt has no path to give. The error_code overload does not throw: if the
    // link cannot be read, the result is an empty path.
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

} // namespace

CompositionRoot::CompositionRoot() : pool_(IoPool::shared())
{
    const auto paths = XdgPaths::fromProcess();
    const auto dataFolder = storeFolder(paths);

    auto mainQueue = std::make_shared<QtMainQueue>();
    services_.mainQueue = mainQueue;
    services_.clock = SystemClock::shared();
    // The interface's timers: the pool keeps the time, the work runs on the main queue.
    services_.scheduler = std::make_shared<AsioScheduler>(pool_);
    services_.pasteboard = std::make_shared<QtPasteboard>();
    services_.osVersion = osReleasePrettyName().value_or(std::string(unknownOperatingSystem));
    services_.architecture = machineArchitecture();

    // The language and the settings share one settings file.
    defaults_ = std::make_shared<UserDefaults>(settingsFile(paths));
    services_.l10n
        = LocalizationManager::create(defaults_, mainQueue, processVariable, HttpsCountryFetcher::forDefaultRelay());
    services_.settings = std::make_shared<SettingsStore>(defaults_);

    keychain_ = KeychainStore::shared();
    services_.deviceStore = std::make_shared<DeviceStore>(keychain_, dataFolder, true, services_.clock);
    // The X display of $DISPLAY: its capture, its input and the checks of both.
    const PlatformDefaults machine = x11PlatformDefaults();
    services_.permissions = PermissionManager::create(mainQueue,
        {.screenRecording = machine.screenRecordingWorks, .accessibility = machine.inputInjectionWorks},
        paths.configHome() / "autostart", programPath());
    services_.auditLogger = SecurityAuditLogger::create(mainQueue, dataFolder, services_.clock);
    // A secret that had to go to the vault before now is reported once the log exists.
    keychain_->setAuditLogger(services_.auditLogger);
    services_.analytics = std::make_shared<AnalyticsTracker>(services_.settings, dataFolder, true, services_.clock);
    services_.identity = std::make_shared<DeviceIdentityManager>(keychain_);
    limiter_ = std::make_shared<AuthRateLimiter>(5, 300, 300);

    systemEvents_ = LinuxSystemEvents::create();
    pathMonitor_ = NetlinkPathMonitor::create();

    RemoteSessionPlatform platform;
    platform.mainQueue = mainQueue;
    platform.clock = services_.clock;
    platform.scheduler = AsioScheduler::shared();
    platform.pool = &pool_;
    platform.capture.sourceFactory = machine.captureSource;
    platform.capture.clock = services_.clock;
    // Capture shares the engine's scheduler, which is not the one made above for the interface's
    // timers.
    platform.capture.scheduler = platform.scheduler;
    platform.inputDevice = machine.inputDevice;
    platform.pasteboard = services_.pasteboard;
    platform.systemEvents = systemEvents_;
    platform.pathMonitor = pathMonitor_;
    // Passed as a function, so no publisher exists until the engine asks for one.
    platform.servicePublisher = [] { return std::make_unique<AvahiServicePublisher>(); };
    platform.localIPv4Address = [] { return RemoteSessionEngine::localIPv4Address(); };
    // This device's ID is set once the start-up has its identity (the keyring may be locked).
    services_.bonjour
        = BonjourDiscovery::create(std::string(), mainQueue, BonjourDiscovery::avahiBrowsers(), services_.clock);
    // The engine outlives the root's reference to discovery, which the destructor drops first. The
    // weak pointer keeps this function from prolonging discovery's life, and a lookup after its
    // end finds no addresses.
    platform.localNetworkAddresses
        = [discovery = std::weak_ptr<BonjourDiscovery>(services_.bonjour)](const std::string& deviceID) {
              const auto found = discovery.lock();
              return found ? found->addressesOf(deviceID) : std::vector<std::string>();
          };
    platform.osVersion = operatingSystemDescription();
    // Received files go to their own folder inside the download folder, never loose in it.
    platform.downloadFolder = paths.downloadDir() / std::string(FileTransferManager::folderName);
    platform.translate = [l10n = std::weak_ptr<LocalizationManager>(services_.l10n)](std::string_view key) {
        if (const auto manager = l10n.lock()) {
            return manager->t(key);
        }
        // Without the manager the key itself is returned, so the caller still has some text.
        return std::string(key);
    };
    services_.sessionEngine = RemoteSessionEngine::create(services_.identity, services_.settings, services_.deviceStore,
        services_.auditLogger, services_.analytics, limiter_, std::move(platform));

    state_ = std::make_unique<AppState>(services_);
}

CompositionRoot::~CompositionRoot()
{
    // The state goes first because it holds its own copy of every pointer in the set, and because
    // its end waits for the background thread, whose work still uses the device store.
    state_.reset();
    if (services_.bonjour) {
        // Stopping explicitly ends discovery even if something else still holds a reference to it.
        services_.bonjour->stop();
    }
    services_.bonjour.reset();
    services_.sessionEngine.reset();
    pathMonitor_.reset();
    systemEvents_.reset();
    limiter_.reset();
    services_.identity.reset();
    services_.analytics.reset();
    services_.auditLogger.reset();
    services_.permissions.reset();
    services_.deviceStore.reset();
    keychain_.reset();
    services_.settings.reset();
    services_.l10n.reset();
    defaults_.reset();
    services_.pasteboard.reset();
    services_.scheduler.reset();
    services_.clock.reset();
    services_.mainQueue.reset();
}

} // namespace zr
