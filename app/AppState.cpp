// Stand-in so the shell links until the real state lands; it does only what the shell's
// placeholder window and tray read.
#include "AppState.h"

#include <QPointer>

#include "DeviceLists.h"

namespace zr {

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

namespace {
QString q(const std::string& text)
{
    return QString::fromStdString(text);
}
} // namespace

AppState::AppState(AppServices services, QObject* parent) : QObject(parent), services_(std::move(services))
{
    bindServices();
    services_.bonjour->start();
    services_.sessionEngine->startHostAgent();
}

AppState::~AppState() = default;

void AppState::forward(void (AppState::*signal)())
{
    QPointer<AppState> self(this);
    services_.mainQueue->post([self, signal] {
        if (self) {
            Q_EMIT(self.data()->*signal)();
        }
    });
}

void AppState::bindServices()
{
    auto& engine = *services_.sessionEngine;
    subscriptions_.push_back(
        services_.l10n->subscribeLanguage([this](const auto&) { forward(&AppState::languageChanged); }));
    subscriptions_.push_back(services_.settings->allowIncomingConnections.subscribe(
        [this](const auto&) { forward(&AppState::allowIncomingConnectionsChanged); }));
    subscriptions_.push_back(
        engine.connectionState.subscribe([this](const auto&) { forward(&AppState::connectionStateChanged); }));
    subscriptions_.push_back(
        engine.activePeerName.subscribe([this](const auto&) { forward(&AppState::activePeerNameChanged); }));
    subscriptions_.push_back(engine.isHostListenerRunning.subscribe(
        [this](const auto&) { forward(&AppState::isHostListenerRunningChanged); }));
    subscriptions_.push_back(engine.pendingIncomingRequest.subscribe([this](const auto& request) {
        forward(&AppState::pendingIncomingRequestChanged);
        if (request && announcedRequest_ != request->id) {
            announcedRequest_ = request->id;
            forward(&AppState::incomingRequestArrived);
        }
    }));
}

void AppState::applyViewerRule(DeviceStatus)
{
}

QString AppState::selectedTab() const
{
    return q(std::string(rawValue(selectedTab_)));
}
void AppState::setSelectedTab(const QString& raw)
{
    if (const auto tab = fromRawValue<SidebarDestination>(raw.toStdString())) {
        selectedTab_ = *tab;
        Q_EMIT selectedTabChanged();
    }
}
QString AppState::selectedDeviceID() const
{
    return q(selectedDeviceID_.value_or(""));
}
void AppState::setSelectedDeviceID(const QString& id)
{
    selectedDeviceID_ = id.isEmpty() ? std::nullopt : std::optional(id.toStdString());
    Q_EMIT selectedDeviceIDChanged();
}
void AppState::setSearchText(const QString& text)
{
    searchText_ = text;
    Q_EMIT searchTextChanged();
}
void AppState::setQuickConnectInput(const QString& text)
{
    quickConnectInput_ = text;
    Q_EMIT quickConnectInputChanged();
}
void AppState::setQuickConnectPassphrase(const QString& text)
{
    quickConnectPassphrase_ = text;
    Q_EMIT quickConnectPassphraseChanged();
}
void AppState::setShowAddDeviceSheet(bool show)
{
    showAddDeviceSheet_ = show;
    Q_EMIT showAddDeviceSheetChanged();
}
void AppState::setShowPermissionsSheet(bool show)
{
    showPermissionsSheet_ = show;
    Q_EMIT showPermissionsSheetChanged();
}
void AppState::setShowRemoteViewer(bool show)
{
    showRemoteViewer_ = show;
    Q_EMIT showRemoteViewerChanged();
}
void AppState::setConnectPromptDevice(std::optional<RemoteDevice> device)
{
    connectPromptDevice_ = std::move(device);
    Q_EMIT connectPromptDeviceChanged();
}
void AppState::setEditingDevice(std::optional<RemoteDevice> device)
{
    editingDevice_ = std::move(device);
    Q_EMIT editingDeviceChanged();
}
QString AppState::toastMessage() const
{
    return q(toastMessage_.value_or(""));
}

QString AppState::language() const
{
    return q(std::string(rawValue(services_.l10n->language())));
}
QString AppState::deviceID() const
{
    return q(services_.identity->deviceID());
}
QString AppState::deviceDisplayName() const
{
    return q(services_.settings->deviceDisplayName.get());
}
bool AppState::allowIncomingConnections() const
{
    return services_.settings->allowIncomingConnections.get();
}
QString AppState::connectionState() const
{
    return q(std::string(rawValue(services_.sessionEngine->connectionState.value())));
}
QString AppState::activeRole() const
{
    switch (services_.sessionEngine->activeRole.value()) {
    case RemoteSessionEngine::Role::host:
        return "host";
    case RemoteSessionEngine::Role::controller:
        return "controller";
    case RemoteSessionEngine::Role::idle:
        break;
    }
    return "idle";
}
QString AppState::activePeerName() const
{
    return q(services_.sessionEngine->activePeerName.value());
}
QString AppState::activePeerID() const
{
    return q(services_.sessionEngine->activePeerID.value());
}
QString AppState::connectionStatusDetail() const
{
    return q(services_.sessionEngine->connectionStatusDetail.value());
}
QString AppState::lastErrorMessage() const
{
    return q(services_.sessionEngine->lastErrorMessage.value().value_or(""));
}
QString AppState::pendingOutgoingSAS() const
{
    return q(services_.sessionEngine->pendingOutgoingSAS.value());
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
    return QVariantMap{{"peerDeviceID", q(request->peerDeviceID)}, {"peerName", q(request->peerName)},
        {"sasCode", q(request->sasCode)}};
}
bool AppState::isConnectedToRelay() const
{
    return false;
}
QString AppState::relayStatusText() const
{
    return {};
}

RemoteDevice AppState::localDevice() const
{
    RemoteDevice device;
    device.id = services_.identity->deviceID();
    device.name = services_.settings->deviceDisplayName.get();
    device.isLocalMachine = true;
    return device;
}
std::vector<RemoteDevice> AppState::allRemoteDevices() const
{
    return {};
}
std::vector<RemoteDevice> AppState::filteredRemoteDevices() const
{
    return {};
}
std::optional<RemoteDevice> AppState::selectedDevice() const
{
    return std::nullopt;
}
int AppState::onlineDeviceCount() const
{
    return 0;
}
std::string AppState::statusLabel(DeviceStatus status) const
{
    return std::string(rawValue(status));
}

QString AppState::t(const QString& key) const
{
    return q(services_.l10n->t(key.toStdString()));
}
QString AppState::pick(const QString& english, const QString& vietnamese) const
{
    return services_.l10n->language() == AppLanguage::vi ? vietnamese : english;
}
QString AppState::statusLabel(const QString& rawStatus) const
{
    return rawStatus;
}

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
}
void AppState::copyLocalDeviceID()
{
    services_.pasteboard->setText(services_.identity->deviceID());
}
void AppState::connectToQuickTarget()
{
}
void AppState::requestConnect(const RemoteDevice&)
{
}
void AppState::requestConnect(const QString&)
{
}
void AppState::connectToDevice(const RemoteDevice&, const std::optional<std::string>&, bool)
{
}
void AppState::toggleIncomingAccess(bool enabled)
{
    services_.settings->allowIncomingConnections.set(enabled);
    if (enabled) {
        services_.sessionEngine->startHostAgent();
    } else {
        services_.sessionEngine->disconnect(hostDisabledReason);
        services_.sessionEngine->stopHostAgent();
    }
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
    if (std::exchange(quitPrepared_, true)) {
        return;
    }
    services_.sessionEngine->disconnect(quitReason);
    services_.sessionEngine->stopHostAgent();
}
void AppState::notifyIdentityChanged()
{
    Q_EMIT localDeviceChanged();
}

QVariantMap AppState::deviceMap(const RemoteDevice& device)
{
    return QVariantMap{{"id", q(device.id)}, {"name", q(device.name)}};
}
QVariant AppState::connectPromptDeviceValue() const
{
    return {};
}
QVariant AppState::editingDeviceValue() const
{
    return {};
}
QVariantMap AppState::localDeviceValue() const
{
    return deviceMap(localDevice());
}
QVariantList AppState::allRemoteDevicesValue() const
{
    return {};
}
QVariantList AppState::filteredRemoteDevicesValue() const
{
    return {};
}
QVariant AppState::selectedDeviceValue() const
{
    return {};
}
std::optional<RemoteDevice> AppState::listedDevice(const std::string&) const
{
    return std::nullopt;
}
void AppState::afterDelay(std::chrono::milliseconds, std::function<void(AppState&)>)
{
}

} // namespace zr
