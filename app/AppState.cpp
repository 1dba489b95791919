#include "AppState.h"

#include <QQmlAbstractUrlInterceptor>
#include <QUrl>
#include <QVariant>

#include "Support/Log.h"
#include "Support/SerialQueue.h"

namespace zr {

namespace {

const Log appStateLog("app");

} // namespace

AppState::AppState(AppServices services, QObject* parent)
    : QObject(parent)
    , services_(std::move(services))
    , background_(services_.mainQueue)
    , ui_(std::make_unique<UiState>(services_.l10n, services_.mainQueue, services_.scheduler))
    , settings_(std::make_unique<SettingsState>(services_.settings, services_.mainQueue))
    , thisDevice_(std::make_unique<ThisDeviceState>(services_, *ui_, background_))
    , security_(std::make_unique<SecurityState>(services_, *ui_, background_))
    , transferActivity_(std::make_unique<TransferActivity>(services_, *ui_, background_))
    , session_(std::make_unique<SessionState>(services_, *ui_, background_))
    , devices_(std::make_unique<DevicesState>(
          services_, *ui_, background_, *session_, [part = thisDevice_.get()] { return part->localDevice(); }))
{
    // This machine's record in the lists follows what it is made of.
    for (const auto signal : {&ThisDeviceState::deviceIDChanged, &ThisDeviceState::deviceDisplayNameChanged,
             &ThisDeviceState::directListenPortChanged, &ThisDeviceState::isHostListenerRunningChanged}) {
        connect(thisDevice_.get(), signal, devices_.get(), &DevicesState::refreshLocal);
    }
    // The services were built in their order by whoever made them; what follows is the rest
    // of the start-up, in order.
    services_.analytics->trackLaunch();
    // The check's own answer counts, not the flags it publishes later.
    if (services_.permissions->refresh().allHostPermissions()) {
        services_.analytics->trackPermissionsCompleted();
    }
    // No session survives a restart: a device saved as connected is merely online.
    const auto saved = services_.deviceStore->savedDevices();
    for (const auto& device : saved) {
        if (device.status == DeviceStatus::connected) {
            services_.deviceStore->updateStatus(device.id, DeviceStatus::online);
        }
    }
    devices_->refresh();
    // Reading the identity loads its key, or makes and stores one on a first start; never
    // while the keyring that may hold it is locked.
    if (services_.identity->tryLoadIdentity() == DeviceIdentityManager::IdentityState::ready) {
        startWithIdentity();
    } else {
        waitForKeyring();
    }
}

AppState::~AppState()
{
    if (identityWait_) {
        identityWait_->cancel();
    }
}

void AppState::startWithIdentity()
{
    const std::string deviceID = services_.identity->deviceID();
    appStateLog.info("this device's ID is ", deviceID);
    services_.bonjour->setLocalDeviceID(deviceID);
    services_.bonjour->start();
    services_.sessionEngine->startHostAgent();
    devices_->refreshLocal();
}

void AppState::waitForKeyring()
{
    services_.auditLogger->log(SecurityAuditEvent::Severity::warning, "security", keyringLockedMessage);
    thisDevice_->setWaitingForKeyring(true);
    identityWait_ = IdentityWait::create(services_.identity, services_.scheduler,
        SerialQueue::create("com.aldermoor.zrremote.identity"), services_.mainQueue);
    identityWait_->start([this] {
        identityWait_.reset();
        if (quitPrepared_) {
            return;
        }
        services_.auditLogger->log(SecurityAuditEvent::Severity::info, "security", keyringUnlockedMessage);
        thisDevice_->setWaitingForKeyring(false);
        startWithIdentity();
        thisDevice_->refreshHostFacts();
    });
}

namespace {

constexpr const char* exposedStateProperty = "zorvaneAppState";

// Qt's file chooser writes sizes in binary multiples ("1.4 MiB") where the program writes decimal
// ones ("1.5 MB"): its entries are drawn by a label of ours instead of Qt's.
class ChooserEntryInterceptor final : public QQmlAbstractUrlInterceptor {
public:
    QUrl intercept(const QUrl& url, DataType type) override
    {
        if (type == QmlFile
            && url.path().endsWith(QLatin1String("/QtQuick/Dialogs/quickimpl/qml/FileDialogDelegateLabel.qml"))) {
            return QUrl(QStringLiteral("qrc:/qt/qml/Zorvane/Views/ChooserEntryLabel.qml"));
        }
        return url;
    }
};

} // namespace

void AppState::exposeTo(QQmlEngine& engine, AppState& state)
{
    engine.setProperty(exposedStateProperty, QVariant::fromValue(static_cast<QObject*>(&state)));
    static ChooserEntryInterceptor chooserEntries; // stateless, for every engine
    engine.addUrlInterceptor(&chooserEntries);
}

AppState* AppState::exposedTo(const QQmlEngine& engine)
{
    return qobject_cast<AppState*>(engine.property(exposedStateProperty).value<QObject*>());
}

void AppState::prepareToQuit()
{
    if (quitPrepared_) {
        return;
    }
    quitPrepared_ = true;
    if (identityWait_) {
        identityWait_->cancel();
    }
    services_.sessionEngine->disconnect(quitReason);
    services_.sessionEngine->stopHostAgent();
}

void AppState::waitForBackgroundWork()
{
    background_.waitForDone();
}

} // namespace zr
