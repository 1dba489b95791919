#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "Localization/LocalizationManager.h"
#include "Models/Pasteboard.h"
#include "Network/BonjourDiscovery.h"
#include "Permissions/PermissionManager.h"
#include "Security/AuditLogger.h"
#include "Security/DeviceIdentityManager.h"
#include "Session/RemoteSessionEngine.h"
#include "Storage/AnalyticsTracker.h"
#include "Storage/DeviceStore.h"
#include "Storage/SettingsStore.h"
#include "Support/Clock.h"
#include "Support/MainQueue.h"
#include "Support/Scheduler.h"

namespace zr {

// Every service the interface reaches, each built once by the composition root (or by a
// test, over fakes), in the order the start-up runs them.
struct AppServices {
    std::shared_ptr<MainQueue> mainQueue;
    std::shared_ptr<Clock> clock;
    // Runs the interface's delayed work (toasts, the copied mark) on the main queue.
    std::shared_ptr<Scheduler> scheduler;
    std::shared_ptr<LocalizationManager> l10n;
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<DeviceStore> deviceStore;
    std::shared_ptr<PermissionManager> permissions;
    std::shared_ptr<SecurityAuditLogger> auditLogger;
    std::shared_ptr<AnalyticsTracker> analytics;
    std::shared_ptr<DeviceIdentityManager> identity;
    std::shared_ptr<RemoteSessionEngine> sessionEngine;
    std::shared_ptr<BonjourDiscovery> bonjour;
    // The clipboard "Copy ID" writes to.
    std::shared_ptr<Pasteboard> pasteboard;
    // This machine's system, as its own device record shows it ("Debian GNU/Linux 12").
    std::string osVersion;
    // This machine's architecture, as its own device record shows it.
    std::string architecture;
};

} // namespace zr
