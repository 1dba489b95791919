#include "AppState.h"

#include <QDateTime>
#include <QPointer>
#include <algorithm>

#include "DeviceLists.h"
#include "Localization/L10n.h"
#include "Support/Text.h"
#include "Transfer/FileTransferManager.h"

namespace zr {

namespace {

QString qt(const std::string& text)
{
    return QString::fromStdString(text);
}

QString qt(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

std::string_view iconName(SidebarDestination destination)
{
    switch (destination) {
    case SidebarDestination::home:
        return "square.grid.2x2.fill";
    case SidebarDestination::devices:
        return "desktopcomputer";
    case SidebarDestination::sharing:
        return "person.2.badge.key.fill";
    case SidebarDestination::files:
        return "arrow.up.arrow.down.circle.fill";
    case SidebarDestination::sessions:
        return "clock.arrow.circlepath";
    case SidebarDestination::settings:
        return "gearshape.fill";
    case SidebarDestination::help:
        return "questionmark.circle.fill";
    }
    return {};
}

std::string titleKey(SidebarDestination destination)
{
    return "nav." + std::string(rawValue(destination));
}

AppState::AppState(AppServices services, QObject* parent) : QObject(parent), services_(std::move(services))
{
    // The services were built in their order by whoever made them; what follows is the rest
    // of the start-up, in order.
    bindServices();
    services_.analytics->trackLaunch();
    // The check's own answer counts, not the flags it publishes later.
    if (services_.permissions->refresh().allHostPermissions()) {
        services_.analytics->trackPermissionsCompleted();
    }
    services_.bonjour->start();
    // No session survives a restart: a device saved as connected is merely online.
    const auto saved = services_.deviceStore->savedDevices();
    for (const auto& device : saved) {
        if (device.status == DeviceStatus::connected) {
            services_.deviceStore->updateStatus(device.id, DeviceStatus::online);
        }
    }
    services_.sessionEngine->startHostAgent();
}

AppState::~AppState() = default; // the subscriptions end with their members

// --- Forwarding.

void AppState::forward(void (AppState::*signal)())
{
    // A later turn of the event loop, never inside the service's own change.
    services_.mainQueue->post([self = QPointer<AppState>(this), signal] {
        if (self) {
            (self.data()->*signal)();
        }
    });
}

void AppState::bindServices()
{
    auto& engine = *services_.sessionEngine;
    auto& settings = *services_.settings;
    const auto devices = [this] {
        forward(&AppState::devicesChanged);
        forward(&AppState::filteredRemoteDevicesChanged);
        forward(&AppState::selectedDeviceChanged);
    };
    const auto local = [this] {
        forward(&AppState::localDeviceChanged);
        forward(&AppState::selectedDeviceChanged);
    };

    subscriptions_.push_back(
        services_.l10n->subscribeLanguage([this](const AppLanguage&) { forward(&AppState::languageChanged); }));
    subscriptions_.push_back(settings.deviceDisplayName.subscribe([this, local](const std::string&) {
        forward(&AppState::deviceDisplayNameChanged);
        local();
    }));
    subscriptions_.push_back(settings.directListenPort.subscribe([this, local](const std::uint16_t&) {
        forward(&AppState::directListenPortChanged);
        local();
    }));
    subscriptions_.push_back(settings.allowIncomingConnections.subscribe(
        [this](const bool&) { forward(&AppState::allowIncomingConnectionsChanged); }));
    subscriptions_.push_back(services_.deviceStore->subscribeSavedDevices([devices](const auto&) { devices(); }));
    subscriptions_.push_back(services_.bonjour->discoveredDevices.subscribe([devices](const auto&) { devices(); }));

    subscriptions_.push_back(engine.connectionState.subscribe([this](const DeviceStatus& state) {
        forward(&AppState::connectionStateChanged);
        services_.mainQueue->post([self = QPointer<AppState>(this), state] {
            if (self) {
                self->applyViewerRule(state);
            }
        });
    }));
    // The rule also sees the state as it is now, once.
    services_.mainQueue->post([self = QPointer<AppState>(this), state = engine.connectionState.value()] {
        if (self) {
            self->applyViewerRule(state);
        }
    });
    subscriptions_.push_back(
        engine.activeRole.subscribe([this](const auto&) { forward(&AppState::activeRoleChanged); }));
    subscriptions_.push_back(
        engine.activePeerName.subscribe([this](const auto&) { forward(&AppState::activePeerNameChanged); }));
    subscriptions_.push_back(
        engine.activePeerID.subscribe([this](const auto&) { forward(&AppState::activePeerIDChanged); }));
    subscriptions_.push_back(engine.connectionStatusDetail.subscribe(
        [this](const auto&) { forward(&AppState::connectionStatusDetailChanged); }));
    subscriptions_.push_back(
        engine.lastErrorMessage.subscribe([this](const auto&) { forward(&AppState::lastErrorMessageChanged); }));
    subscriptions_.push_back(
        engine.pendingOutgoingSAS.subscribe([this](const auto&) { forward(&AppState::pendingOutgoingSASChanged); }));
    subscriptions_.push_back(engine.isAwaitingHostApproval.subscribe(
        [this](const auto&) { forward(&AppState::isAwaitingHostApprovalChanged); }));
    subscriptions_.push_back(engine.isHostListenerRunning.subscribe([this, local](const auto&) {
        forward(&AppState::isHostListenerRunningChanged);
        local();
    }));
    subscriptions_.push_back(engine.pendingIncomingRequest.subscribe([this](const auto&) {
        forward(&AppState::pendingIncomingRequestChanged);
        services_.mainQueue->post([self = QPointer<AppState>(this)] {
            if (!self) {
                return;
            }
            // Announced once per request, when it is delivered and still waiting.
            const auto& request = self->services_.sessionEngine->pendingIncomingRequest.value();
            if (request && self->announcedRequest_ != request->id) {
                self->announcedRequest_ = request->id;
                Q_EMIT self->incomingRequestArrived();
            }
        });
    }));
    subscriptions_.push_back(engine.relayClient()->isConnectedToRelay().subscribe(
        [this](const auto&) { forward(&AppState::isConnectedToRelayChanged); }));
    subscriptions_.push_back(engine.relayClient()->relayStatusText().subscribe(
        [this](const auto&) { forward(&AppState::relayStatusTextChanged); }));
    // Progress changes the list many times a second; the activity changes far less often.
    subscriptions_.push_back(engine.fileTransfer()->items().subscribe([this](const auto&) {
        services_.mainQueue->post([self = QPointer<AppState>(this)] {
            if (!self) {
                return;
            }
            const auto& items = self->services_.sessionEngine->fileTransfer()->items().value();
            const bool active = std::any_of(items.begin(), items.end(),
                [](const FileTransferItem& item) { return item.status == FileTransferItem::Status::transferring; });
            if (active != self->hasTransferActivity_) {
                self->hasTransferActivity_ = active;
                Q_EMIT self->hasTransferActivityChanged();
            }
        });
    }));
    // The viewer.
    subscriptions_.push_back(engine.telemetry.subscribe([this](const auto&) { forward(&AppState::telemetryChanged); }));
}

void AppState::applyViewerRule(DeviceStatus state)
{
    // The role as it is at delivery, not when the state was published.
    const auto role = services_.sessionEngine->activeRole.value();
    if (state == DeviceStatus::connected && role == RemoteSessionEngine::Role::controller) {
        setShowRemoteViewer(true);
    } else if (state == DeviceStatus::offline && role == RemoteSessionEngine::Role::idle) {
        setShowRemoteViewer(false);
    }
}

void AppState::afterDelay(std::chrono::milliseconds delay, std::function<void(AppState&)> work)
{
    services_.scheduler->schedule(
        delay, services_.mainQueue, [self = QPointer<AppState>(this), work = std::move(work)] {
            if (self) {
                work(*self);
            }
        });
}

// --- Own state.

QString AppState::selectedTab() const
{
    return qt(rawValue(selectedTab_));
}

void AppState::setSelectedTab(const QString& raw)
{
    const auto destination = fromRawValue<SidebarDestination>(raw.toStdString());
    if (!destination || *destination == selectedTab_) {
        return;
    }
    selectedTab_ = *destination;
    Q_EMIT selectedTabChanged();
}

QString AppState::selectedDeviceID() const
{
    return selectedDeviceID_ ? qt(*selectedDeviceID_) : QString();
}

void AppState::setSelectedDeviceID(const QString& id)
{
    std::optional<std::string> value;
    if (!id.isEmpty()) {
        value = id.toStdString();
    }
    if (value == selectedDeviceID_) {
        return;
    }
    selectedDeviceID_ = std::move(value);
    Q_EMIT selectedDeviceIDChanged();
    Q_EMIT selectedDeviceChanged();
}

void AppState::setSearchText(const QString& text)
{
    if (text == searchText_) {
        return;
    }
    searchText_ = text;
    Q_EMIT searchTextChanged();
    Q_EMIT filteredRemoteDevicesChanged();
}

void AppState::setQuickConnectInput(const QString& text)
{
    if (text == quickConnectInput_) {
        return;
    }
    quickConnectInput_ = text;
    Q_EMIT quickConnectInputChanged();
}

void AppState::setQuickConnectPassphrase(const QString& text)
{
    if (text == quickConnectPassphrase_) {
        return;
    }
    quickConnectPassphrase_ = text;
    Q_EMIT quickConnectPassphraseChanged();
}

void AppState::setShowAddDeviceSheet(bool show)
{
    if (show != showAddDeviceSheet_) {
        showAddDeviceSheet_ = show;
        Q_EMIT showAddDeviceSheetChanged();
    }
}

void AppState::setShowPermissionsSheet(bool show)
{
    if (show != showPermissionsSheet_) {
        showPermissionsSheet_ = show;
        Q_EMIT showPermissionsSheetChanged();
    }
}

void AppState::setShowRemoteViewer(bool show)
{
    if (show != showRemoteViewer_) {
        showRemoteViewer_ = show;
        Q_EMIT showRemoteViewerChanged();
    }
}

void AppState::setConnectPromptDevice(std::optional<RemoteDevice> device)
{
    if (device != connectPromptDevice_) {
        connectPromptDevice_ = std::move(device);
        Q_EMIT connectPromptDeviceChanged();
    }
}

void AppState::setEditingDevice(std::optional<RemoteDevice> device)
{
    if (device != editingDevice_) {
        editingDevice_ = std::move(device);
        Q_EMIT editingDeviceChanged();
    }
}

QString AppState::toastMessage() const
{
    return toastMessage_ ? qt(*toastMessage_) : QString();
}

QVariant AppState::connectPromptDeviceValue() const
{
    return connectPromptDevice_ ? QVariant(deviceMap(*connectPromptDevice_)) : QVariant();
}

QVariant AppState::editingDeviceValue() const
{
    return editingDevice_ ? QVariant(deviceMap(*editingDevice_)) : QVariant();
}

// --- Forwarded.

QString AppState::language() const
{
    return qt(rawValue(services_.l10n->language()));
}

QVariantMap AppState::strings() const
{
    QVariantMap map;
    for (const auto& entry : englishStrings()) {
        map.insert(qt(entry.key), qt(services_.l10n->t(entry.key)));
    }
    return map;
}

void AppState::setManualLanguage(const QString& raw)
{
    if (const auto language = fromRawValue<AppLanguage>(raw.toStdString())) {
        services_.l10n->setManualLanguage(*language);
    }
}

QString AppState::deviceID() const
{
    return qt(services_.identity->deviceID());
}

QString AppState::deviceDisplayName() const
{
    return qt(services_.settings->deviceDisplayName.get());
}

bool AppState::allowIncomingConnections() const
{
    return services_.settings->allowIncomingConnections.get();
}

QString AppState::connectionState() const
{
    return qt(rawValue(services_.sessionEngine->connectionState.value()));
}

QString AppState::activeRole() const
{
    switch (services_.sessionEngine->activeRole.value()) {
    case RemoteSessionEngine::Role::idle:
        return QStringLiteral("idle");
    case RemoteSessionEngine::Role::host:
        return QStringLiteral("host");
    case RemoteSessionEngine::Role::controller:
        return QStringLiteral("controller");
    }
    return {};
}

QString AppState::activePeerName() const
{
    return qt(services_.sessionEngine->activePeerName.value());
}

QString AppState::activePeerID() const
{
    return qt(services_.sessionEngine->activePeerID.value());
}

QString AppState::connectionStatusDetail() const
{
    return qt(services_.sessionEngine->connectionStatusDetail.value());
}

QString AppState::lastErrorMessage() const
{
    return qt(services_.sessionEngine->lastErrorMessage.value().value_or(std::string()));
}

QString AppState::pendingOutgoingSAS() const
{
    return qt(services_.sessionEngine->pendingOutgoingSAS.value());
}

bool AppState::isAwaitingHostApproval() const
{
    return services_.sessionEngine->isAwaitingHostApproval.value();
}

bool AppState::isHostListenerRunning() const
{
    return services_.sessionEngine->isHostListenerRunning.value();
}

QVariant AppState::pendingIncomingRequest() const
{
    const auto& request = services_.sessionEngine->pendingIncomingRequest.value();
    if (!request) {
        return {};
    }
    QVariantMap map;
    map.insert(QStringLiteral("id"), qt(request->id.string()));
    map.insert(QStringLiteral("peerDeviceID"), qt(request->peerDeviceID));
    map.insert(QStringLiteral("peerName"), qt(request->peerName));
    map.insert(QStringLiteral("sasCode"), qt(request->sasCode));
    return map;
}

bool AppState::isConnectedToRelay() const
{
    return services_.sessionEngine->relayClient()->isConnectedToRelay().value();
}

QString AppState::relayStatusText() const
{
    return qt(services_.sessionEngine->relayClient()->relayStatusText().value());
}

int AppState::directListenPort() const
{
    return services_.settings->directListenPort.get();
}

// --- Device lists.

RemoteDevice AppState::localDevice() const
{
    RemoteDevice device;
    device.id = services_.identity->deviceID();
    device.name = services_.settings->deviceDisplayName.get();
    device.osVersion = services_.osVersion;
    device.architecture = services_.architecture;
    device.status
        = services_.sessionEngine->isHostListenerRunning.value() ? DeviceStatus::online : DeviceStatus::offline;
    device.lastSeen = services_.clock->now();
    device.isFavorite = false;
    device.isTrusted = true;
    device.publicKeyBase64 = services_.identity->publicKeyBase64();
    device.directHost = "127.0.0.1";
    device.directPort = services_.settings->directListenPort.get();
    device.isLocalMachine = true;
    return device;
}

std::vector<RemoteDevice> AppState::allRemoteDevices() const
{
    return devicelists::allRemoteDevices(
        services_.deviceStore->savedDevices(), services_.bonjour->discoveredDevices.value(), services_.clock->now());
}

std::vector<RemoteDevice> AppState::filteredRemoteDevices() const
{
    return devicelists::filtered(allRemoteDevices(), searchText_.toStdString());
}

std::optional<RemoteDevice> AppState::selectedDevice() const
{
    if (!selectedDeviceID_) {
        return std::nullopt;
    }
    return devicelists::selected(selectedDeviceID_, localDevice(), allRemoteDevices());
}

int AppState::onlineDeviceCount() const
{
    return devicelists::onlineCount(allRemoteDevices());
}

std::string AppState::statusLabel(DeviceStatus status) const
{
    return services_.l10n->t("status." + std::string(rawValue(status)));
}

QString AppState::statusLabel(const QString& rawStatus) const
{
    const auto status = fromRawValue<DeviceStatus>(rawStatus.toStdString());
    return status ? qt(statusLabel(*status)) : QString();
}

QVariantMap AppState::deviceMap(const RemoteDevice& device)
{
    QVariantMap map;
    map.insert(QStringLiteral("id"), qt(device.id));
    map.insert(QStringLiteral("name"), qt(device.name));
    map.insert(QStringLiteral("osVersion"), qt(device.osVersion));
    map.insert(QStringLiteral("architecture"), qt(device.architecture));
    map.insert(QStringLiteral("status"), qt(rawValue(device.status)));
    map.insert(QStringLiteral("lastSeen"),
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(device.lastSeen.secondsSince1970() * 1000.0)));
    map.insert(QStringLiteral("isFavorite"), device.isFavorite);
    map.insert(QStringLiteral("isTrusted"), device.isTrusted);
    map.insert(
        QStringLiteral("publicKeyBase64"), device.publicKeyBase64 ? QVariant(qt(*device.publicKeyBase64)) : QVariant());
    map.insert(QStringLiteral("directHost"), device.directHost ? QVariant(qt(*device.directHost)) : QVariant());
    map.insert(QStringLiteral("directPort"), device.directPort ? QVariant(int{*device.directPort}) : QVariant());
    map.insert(QStringLiteral("notes"), qt(device.notes));
    map.insert(QStringLiteral("isLocalMachine"), device.isLocalMachine);
    return map;
}

QVariantMap AppState::localDeviceValue() const
{
    return deviceMap(localDevice());
}

QVariantList AppState::allRemoteDevicesValue() const
{
    QVariantList list;
    for (const auto& device : allRemoteDevices()) {
        list.push_back(deviceMap(device));
    }
    return list;
}

QVariantList AppState::filteredRemoteDevicesValue() const
{
    QVariantList list;
    for (const auto& device : filteredRemoteDevices()) {
        list.push_back(deviceMap(device));
    }
    return list;
}

QVariant AppState::selectedDeviceValue() const
{
    const auto device = selectedDevice();
    return device ? QVariant(deviceMap(*device)) : QVariant();
}

std::optional<RemoteDevice> AppState::listedDevice(const std::string& id) const
{
    for (auto& device : allRemoteDevices()) {
        if (device.id == id) {
            return device;
        }
    }
    return std::nullopt;
}

// --- Texts.

QString AppState::t(const QString& key) const
{
    return qt(services_.l10n->t(key.toStdString()));
}

QString AppState::pick(const QString& english, const QString& vietnamese) const
{
    return services_.l10n->language() == AppLanguage::vi ? vietnamese : english;
}

// --- Actions.

void AppState::showToast(const QString& message, bool isError)
{
    showToast(message.toStdString(), isError);
}

void AppState::showToast(const std::string& message, bool isError)
{
    toastMessage_ = message;
    toastIsError_ = isError;
    Q_EMIT toastMessageChanged();
    Q_EMIT toastIsErrorChanged();
    // Only the toast it was set for: a newer text stays its full time.
    afterDelay(toastDuration, [message](AppState& self) {
        if (self.toastMessage_ == message) {
            self.toastMessage_.reset();
            Q_EMIT self.toastMessageChanged();
        }
    });
}

void AppState::copyLocalDeviceID()
{
    const std::string id = services_.identity->deviceID();
    services_.pasteboard->setText(id);
    if (!copiedDeviceIDToast_) {
        copiedDeviceIDToast_ = true;
        Q_EMIT copiedDeviceIDToastChanged();
    }
    showToast((pick(QStringLiteral("Copied "), QStringLiteral("Đã sao chép mã ")) + qt(id)).toStdString(), false);
    afterDelay(copiedMarkDuration, [](AppState& self) {
        if (self.copiedDeviceIDToast_) {
            self.copiedDeviceIDToast_ = false;
            Q_EMIT self.copiedDeviceIDToastChanged();
        }
    });
}

void AppState::connectToQuickTarget()
{
    const std::string target = trimmedWhitespaceAndNewlines(quickConnectInput_.toStdString());
    if (target.empty()) {
        showToast(services_.l10n->t("err.invalid_id"), true);
        return;
    }
    RemoteDevice placeholder;
    placeholder.id = target;
    placeholder.name = target;
    placeholder.osVersion = "macOS";
    placeholder.architecture = "arm64";
    placeholder.status = DeviceStatus::offline;
    placeholder.lastSeen = services_.clock->now();
    lastAttemptedDevice_ = placeholder;
    std::optional<std::string> passphrase;
    if (!quickConnectPassphrase_.isEmpty()) {
        passphrase = quickConnectPassphrase_.toStdString();
    }
    services_.sessionEngine->connect(target, std::nullopt, std::nullopt, passphrase);
}

void AppState::requestConnect(const RemoteDevice& device)
{
    const auto& engine = *services_.sessionEngine;
    if (engine.connectionState.value() == DeviceStatus::connected
        && engine.activeRole.value() == RemoteSessionEngine::Role::controller
        && asciiUppercased(engine.activePeerID.value()) == asciiUppercased(device.id)) {
        setShowRemoteViewer(true); // already controlled: back to its viewer
        return;
    }
    lastAttemptedDevice_ = device;
    const auto saved = services_.deviceStore->loadHostPassword(device.id);
    if (saved && !saved->empty()) {
        connectToDevice(device, std::nullopt, false);
        return;
    }
    setConnectPromptDevice(device);
}

void AppState::requestConnect(const QString& deviceID)
{
    if (const auto device = listedDevice(deviceID.toStdString())) {
        requestConnect(*device);
    }
}

void AppState::connectToDevice(
    const RemoteDevice& device, const std::optional<std::string>& passphrase, bool forceNoSavedPassword)
{
    lastAttemptedDevice_ = device;
    std::optional<std::string> chosen = passphrase;
    if (!chosen && !forceNoSavedPassword) {
        auto saved = services_.deviceStore->loadHostPassword(device.id);
        if (saved && !saved->empty()) {
            chosen = std::move(saved);
        }
    }
    // The quick-connect passphrase belongs to the target typed beside it: another host never
    // sees it.
    if (!chosen && !quickConnectPassphrase_.isEmpty()
        && asciiUppercased(trimmedWhitespaceAndNewlines(quickConnectInput_.toStdString()))
            == asciiUppercased(device.id)) {
        chosen = quickConnectPassphrase_.toStdString();
    }
    services_.sessionEngine->connect(device.id, device.directHost, device.directPort, chosen);
}

void AppState::toggleIncomingAccess(bool enabled)
{
    services_.settings->allowIncomingConnections.set(enabled);
    services_.sessionEngine->startHostAgent();
    if (!enabled && services_.sessionEngine->activeRole.value() == RemoteSessionEngine::Role::host) {
        services_.sessionEngine->disconnect(hostDisabledReason);
    }
    showToast(enabled
            ? pick(QStringLiteral("Incoming remote access enabled"),
                QStringLiteral("Đã bật nhận kết nối điều khiển từ xa"))
            : pick(QStringLiteral("Incoming remote access paused"), QStringLiteral("Đã tạm dừng nhận kết nối đến")),
        false);
}

void AppState::respondToIncomingRequest(bool approved, bool rememberTrust)
{
    services_.sessionEngine->respondToIncomingRequest(approved, rememberTrust);
}

void AppState::emergencyDisconnect()
{
    services_.sessionEngine->disconnect(emergencyDisconnectReason);
}

void AppState::prepareToQuit()
{
    if (quitPrepared_) {
        return;
    }
    quitPrepared_ = true;
    services_.sessionEngine->disconnect(quitReason);
    services_.sessionEngine->stopHostAgent();
}

void AppState::notifyIdentityChanged()
{
    Q_EMIT deviceIDChanged();
    Q_EMIT localDeviceChanged();
    Q_EMIT selectedDeviceChanged();
}

// --- The viewer and the session prompts.

QVariantMap AppState::telemetryValue() const
{
    const auto& telemetry = services_.sessionEngine->telemetry.value();
    return {
        {QStringLiteral("fps"), telemetry.fps},
        {QStringLiteral("rttMs"), telemetry.rttMs},
        {QStringLiteral("resolution"), qt(telemetry.resolution)},
        {QStringLiteral("sasCode"), qt(telemetry.sasCode)},
    };
}

bool AppState::allowControlInput() const
{
    return services_.sessionEngine->allowControlInput();
}

void AppState::setAllowControlInput(bool allow)
{
    services_.sessionEngine->setAllowControlInput(allow);
    Q_EMIT allowControlInputChanged();
}

bool AppState::enableClipboardSync() const
{
    return services_.sessionEngine->enableClipboardSync();
}

void AppState::setEnableClipboardSync(bool enable)
{
    auto& engine = *services_.sessionEngine;
    engine.setEnableClipboardSync(enable);
    if (enable) {
        engine.clipboard()->start();
    } else {
        engine.clipboard()->stop();
    }
    Q_EMIT enableClipboardSyncChanged();
}

QVariant AppState::lastAttemptedDeviceValue() const
{
    return lastAttemptedDevice_ ? QVariant(deviceMap(*lastAttemptedDevice_)) : QVariant();
}

bool AppState::hasLastErrorMessage() const
{
    return services_.sessionEngine->lastErrorMessage.value().has_value();
}

QStringList AppState::qualityPresets() const
{
    QStringList presets;
    for (const auto& [preset, raw] : RawEnumTraits<QualityPreset>::cases) {
        presets.append(qt(raw));
    }
    return presets;
}

void AppState::reconnectNow()
{
    if (lastAttemptedDevice_) {
        const RemoteDevice device = *lastAttemptedDevice_;
        connectToDevice(device, std::nullopt, false);
    } else {
        services_.sessionEngine->triggerImmediateReconnect();
    }
}

void AppState::triggerImmediateReconnect()
{
    services_.sessionEngine->triggerImmediateReconnect();
}

void AppState::exitViewer()
{
    services_.sessionEngine->disconnect(viewerExitReason);
    services_.sessionEngine->clearErrorState();
    setShowRemoteViewer(false);
}

void AppState::openFilesFromViewer()
{
    setShowRemoteViewer(false);
    setSelectedTab(QStringLiteral("files"));
}

void AppState::changeQuality(const QString& rawPreset)
{
    if (const auto preset = fromRawValue<QualityPreset>(rawPreset.toStdString())) {
        services_.sessionEngine->changeQuality(*preset);
    }
}

void AppState::clearErrorState()
{
    services_.sessionEngine->clearErrorState();
}

void AppState::cancelConnection()
{
    services_.sessionEngine->disconnect(cancelledReason);
    services_.sessionEngine->clearErrorState();
}

void AppState::promptPasswordForLastAttempt()
{
    services_.sessionEngine->clearErrorState();
    if (lastAttemptedDevice_) {
        setConnectPromptDevice(lastAttemptedDevice_);
    }
}

} // namespace zr
