#include "AppState.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QPointer>
#include <QQmlAbstractUrlInterceptor>
#include <QQmlContext>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QThreadPool>
#include <algorithm>
#include <cmath>

#include "Localization/L10n.h"
#include "Models/TypedEntry.h"
#include "QtString.h"
#include "Support/Text.h"
#include "Transfer/FileTransferManager.h"

namespace zr {

namespace {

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

AppState::AppState(AppServices services, QObject* parent)
    : QObject(parent)
    , services_(std::move(services))
    , ui_(std::make_unique<UiState>(services_.l10n, services_.mainQueue, services_.scheduler))
    , transfers_(std::make_unique<TransferListModel>(nullptr))
    , sessionHistory_(std::make_unique<SessionHistoryModel>(nullptr))
    , session_(std::make_unique<SessionState>(*this))
    , settings_(std::make_unique<SettingsState>(services_.settings, services_.mainQueue))
    , devices_(std::make_unique<DevicesState>(*this))
{
    // The services were built in their order by whoever made them; what follows is the rest
    // of the start-up, in order.
    bindServices();
    bindPageServices();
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
    devices_->refresh();
    devices_->refreshLocal();
    bindDeviceScreens();
}

AppState::~AppState() = default; // the subscriptions end with their members

namespace {

constexpr const char* exposedStateProperty = "zorvaneAppState";

} // namespace

namespace {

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
    engine.rootContext()->setContextProperty(QStringLiteral("app"), &state);
    static ChooserEntryInterceptor chooserEntries; // stateless, for every engine
    engine.addUrlInterceptor(&chooserEntries);
}

AppState* AppState::exposedTo(const QQmlEngine& engine)
{
    return qobject_cast<AppState*>(engine.property(exposedStateProperty).value<QObject*>());
}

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
    // The device lists are read again on a later turn, as a forwarded change is.
    const auto devices = [this] {
        services_.mainQueue->post([self = QPointer<AppState>(this)] {
            if (self) {
                self->devices_->refresh();
            }
        });
    };
    const auto local = [this] {
        services_.mainQueue->post([self = QPointer<AppState>(this)] {
            if (self) {
                self->devices_->refreshLocal();
            }
        });
    };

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
    subscriptions_.push_back(services_.bonjour->discoveredDevices.subscribe([this, devices](const auto& found) {
        services_.deviceStore->followAdvertisements(found); // a host that stops advertising is not online
        devices();
    }));

    subscriptions_.push_back(engine.isHostListenerRunning.subscribe([this, local](const auto&) {
        forward(&AppState::isHostListenerRunningChanged);
        local();
    }));
    subscriptions_.push_back(
        engine.hostListenerFailure.subscribe([this](const auto&) { forward(&AppState::hostListenerProblemChanged); }));
    connect(ui_.get(), &UiState::languageChanged, this, &AppState::hostListenerProblemChanged);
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

// --- Forwarded.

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

bool AppState::isHostListenerRunning() const
{
    return services_.sessionEngine->isHostListenerRunning.value();
}

QString AppState::hostListenerProblem() const
{
    const auto& failure = services_.sessionEngine->hostListenerFailure.value();
    return failure ? ui_->text("status.listener_failed", {*failure}) : QString();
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

std::optional<RemoteDevice> AppState::listedDevice(const std::string& id) const
{
    for (auto& device : devices_->allRemoteDevices()) {
        if (device.id == id) {
            return device;
        }
    }
    return std::nullopt;
}

// --- Texts.

// --- Actions.

void AppState::copyLocalDeviceID()
{
    const std::string id = services_.identity->deviceID();
    services_.pasteboard->setText(id);
    if (!copiedDeviceIDToast_) {
        copiedDeviceIDToast_ = true;
        Q_EMIT copiedDeviceIDToastChanged();
    }
    ui_->showToast(ui_->text("toast.copied_id", {id}), false);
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
        ui_->showToast(services_.l10n->t("err.invalid_id"), true);
        return;
    }
    RemoteDevice placeholder;
    placeholder.id = target;
    placeholder.name = target;
    // Until the host says what it is, it is taken to be a machine like this one.
    placeholder.osVersion = services_.osVersion;
    placeholder.architecture = services_.architecture;
    placeholder.status = DeviceStatus::offline;
    placeholder.lastSeen = services_.clock->now();
    session_->setLastAttemptedDevice(placeholder);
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
        session_->setShowRemoteViewer(true); // already controlled: back to its viewer
        return;
    }
    session_->setLastAttemptedDevice(device);
    withSavedPassword(device.id, [device](AppState& self, const std::optional<std::string>& saved) {
        if (saved && !saved->empty()) {
            self.connectToDevice(device, saved, false);
        } else {
            self.ui_->setConnectPromptDevice(device);
        }
    });
}

void AppState::withSavedPassword(
    const std::string& deviceID, std::function<void(AppState&, std::optional<std::string>)> then)
{
    // The secret store may be a bus away (or a locked keyring): never on the GUI thread.
    offGuiThread<std::optional<std::string>>(
        [store = services_.deviceStore, deviceID] { return store->loadHostPassword(deviceID); }, std::move(then));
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
    session_->setLastAttemptedDevice(device);
    // The quick-connect passphrase belongs to the target typed beside it: another host never
    // sees it. It is taken as typed now, whenever the saved password's read comes back.
    std::optional<std::string> quick;
    if (!quickConnectPassphrase_.isEmpty()
        && asciiUppercased(trimmedWhitespaceAndNewlines(quickConnectInput_.toStdString()))
            == asciiUppercased(device.id)) {
        quick = quickConnectPassphrase_.toStdString();
    }
    const auto dial = [device](AppState& self, const std::optional<std::string>& chosen) {
        self.services_.sessionEngine->connect(device.id, device.directHost, device.directPort, chosen);
    };
    if (passphrase || forceNoSavedPassword) {
        dial(*this, passphrase ? passphrase : quick);
        return;
    }
    withSavedPassword(device.id, [dial, quick](AppState& self, const std::optional<std::string>& saved) {
        dial(self, saved && !saved->empty() ? saved : quick);
    });
}

void AppState::toggleIncomingAccess(bool enabled)
{
    services_.settings->allowIncomingConnections.set(enabled);
    services_.sessionEngine->startHostAgent();
    if (!enabled && services_.sessionEngine->activeRole.value() == RemoteSessionEngine::Role::host) {
        services_.sessionEngine->disconnect(hostDisabledReason);
    }
    ui_->showToast(enabled ? ui_->text("toast.incoming_enabled") : ui_->text("toast.incoming_paused"), false);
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
    devices_->refreshLocal();
}

// --- Settings, sessions and audit, transfers, sharing, permissions (pages).

namespace {

QDateTime toDateTime(Date date)
{
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(date.secondsSince1970() * 1000.0)));
}

// Whole seconds toward zero, or nothing for a value a damaged file may hold.
std::optional<std::int64_t> wholeSeconds(double seconds)
{
    if (!std::isfinite(seconds) || seconds >= 9.2e18 || seconds <= -9.2e18) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(std::trunc(seconds));
}

QString wholeSecondsText(double seconds)
{
    const auto whole = wholeSeconds(seconds);
    return whole ? QString::number(*whole) : QStringLiteral("\u2014");
}

// The locale's time with seconds and without a time zone.
QString standardTime(const QLocale& locale, const QDateTime& time)
{
    QString format = locale.timeFormat(QLocale::LongFormat);
    format.remove(QRegularExpression(QStringLiteral("\\s*t+\\s*")));
    return locale.toString(time.time(), format.trimmed());
}

// Whether a program other than this one holds the TCP port (a listener we would fail to open).
bool tcpPortTaken(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets interface
    const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
    ::close(fd);
    return taken;
}

} // namespace

void AppState::bindPageServices()
{
    auto& permissions = *services_.permissions;
    for (auto* flag :
        {&permissions.screenRecordingGranted, &permissions.accessibilityGranted, &permissions.launchAtLoginEnabled}) {
        subscriptions_.push_back(flag->subscribe([this](const bool&) { forward(&AppState::permissionsChanged); }));
    }
    subscriptions_.push_back(
        services_.analytics->subscribeSummary([this](const auto&) { forward(&AppState::analyticsChanged); }));
    const auto refreshHistory = [self = QPointer<AppState>(this)] {
        if (self) {
            self->sessionHistory_->setRows(self->sessionHistoryRows());
        }
    };
    subscriptions_.push_back(services_.deviceStore->subscribeSessionHistory(
        [this, refreshHistory](const auto&) { services_.mainQueue->post(refreshHistory); }));
    connect(ui_.get(), &UiState::languageChanged, this, refreshHistory); // the rows hold texts of ours
    refreshHistory();
    // Dates are written in the language's locale.
    connect(ui_.get(), &UiState::languageChanged, this, refreshHistory);
    connect(ui_.get(), &UiState::languageChanged, this, &AppState::auditEventsChanged);
    subscriptions_.push_back(
        services_.auditLogger->subscribeEvents([this](const auto&) { forward(&AppState::auditEventsChanged); }));
    auto& engine = *services_.sessionEngine;
    const auto refreshTransfers = [self = QPointer<AppState>(this)] {
        if (self) {
            self->transfers_->setRows(self->transferRows());
        }
    };
    subscriptions_.push_back(engine.fileTransfer()->items().subscribe(
        [this, refreshTransfers](const auto&) { services_.mainQueue->post(refreshTransfers); }));
    refreshTransfers();
    worker_ = std::make_unique<QThreadPool>();
    worker_->setMaxThreadCount(1);
}

void AppState::waitForBackgroundWork()
{
    worker_->waitForDone();
}

template <class R> void AppState::offGuiThread(std::function<R()> work, std::function<void(AppState&, R)> then)
{
    worker_->start([work = std::move(work), then = std::move(then), queue = services_.mainQueue,
                       self = QPointer<AppState>(this)]() mutable {
        auto result = work();
        queue->post([then = std::move(then), self, result = std::move(result)]() mutable {
            if (self) {
                then(*self, std::move(result));
            }
        });
    });
}

void AppState::readUnattendedPassphrase()
{
    offGuiThread<bool>([identity = services_.identity] { return identity->hasUnattendedPassphrase(); },
        [](AppState& self, bool has) {
            if (has != self.hasUnattendedPassphrase_) {
                self.hasUnattendedPassphrase_ = has;
                Q_EMIT self.hasUnattendedPassphraseChanged();
            }
        });
}

bool AppState::launchAtLoginEnabled() const
{
    return services_.permissions->launchAtLoginEnabled.value();
}

bool AppState::screenRecordingGranted() const
{
    return services_.permissions->screenRecordingGranted.value();
}

bool AppState::accessibilityGranted() const
{
    return services_.permissions->accessibilityGranted.value();
}

QString AppState::publicKeyBase64() const
{
    return qt(services_.identity->publicKeyBase64());
}

QString AppState::analyticsMetricsLine() const
{
    const auto& summary = services_.analytics->summary();
    return QStringLiteral("Local Activation Metrics: %1/%2 connections succeeded \u00B7 %3s total session time")
        .arg(summary.connectionSuccesses)
        .arg(summary.connectionAttempts)
        .arg(wholeSecondsText(summary.totalSessionSeconds));
}

QList<QVariantMap> AppState::sessionHistoryRows() const
{
    const QLocale locale = ui_->locale();
    const Date now = services_.clock->now();
    QList<QVariantMap> list;
    for (const auto& record : services_.deviceStore->sessionHistory()) {
        const QDateTime started = toDateTime(record.startedAt);
        QVariantMap map;
        map.insert(QStringLiteral("id"), qt(record.id.string()));
        map.insert(QStringLiteral("remoteDeviceID"), qt(record.remoteDeviceID));
        map.insert(QStringLiteral("remoteDeviceName"), qt(record.remoteDeviceName));
        map.insert(QStringLiteral("direction"), qt(rawValue(record.direction)));
        map.insert(QStringLiteral("mode"), qt(rawValue(record.mode)));
        map.insert(QStringLiteral("startText"),
            locale.toString(started.date(), QLocale::ShortFormat) + QLatin1Char(' ')
                + locale.toString(started.time(), QLocale::ShortFormat));
        // A session whose program stopped: how long it ran may be unknown, and the end is ours
        // to say in the chosen language (the other ends are the engine's reasons, as they came).
        const bool interrupted = record.status == DeviceStore::interruptedStatus;
        map.insert(QStringLiteral("durationText"),
            DeviceStore::hasUnknownDuration(record) ? QStringLiteral("\u2014")
                                                    : wholeSecondsText(record.durationSeconds(now)));
        map.insert(QStringLiteral("status"), interrupted ? ui_->text("sessions.interrupted") : qt(record.status));
        list.push_back(map);
    }
    return list;
}

QVariantList AppState::recentAuditEventsValue() const
{
    constexpr std::size_t shown = 25;
    const QLocale locale = ui_->locale();
    const auto& events = services_.auditLogger->events();
    QVariantList list;
    for (std::size_t i = 0; i < std::min(shown, events.size()); ++i) {
        const auto& event = events[i];
        QVariantMap map;
        map.insert(QStringLiteral("id"), qt(event.id.string()));
        map.insert(QStringLiteral("severity"), qt(rawValue(event.severity)));
        map.insert(QStringLiteral("headline"),
            QStringLiteral("[") + qt(asciiUppercased(event.category)) + QStringLiteral("] ") + qt(event.message));
        QString detail = standardTime(locale, toDateTime(event.timestamp));
        if (event.peerID) {
            detail += QStringLiteral(" \u00B7 ") + qt(*event.peerID);
        }
        map.insert(QStringLiteral("detail"), detail);
        // How many refusals a folded entry stands for; 1 for every other entry.
        map.insert(QStringLiteral("count"), static_cast<qlonglong>(event.count));
        list.push_back(map);
    }
    return list;
}

QList<QVariantMap> AppState::transferRows() const
{
    const QLocale locale;
    QList<QVariantMap> list;
    for (const auto& item : services_.sessionEngine->fileTransfer()->items().value()) {
        QVariantMap map;
        map.insert(QStringLiteral("id"), qt(item.id.string()));
        map.insert(QStringLiteral("fileName"), qt(item.fileName));
        map.insert(QStringLiteral("sizeText"),
            locale.formattedDataSize(
                static_cast<qint64>(std::min<std::uint64_t>(item.fileSize, INT64_MAX)), 1, QLocale::DataSizeSIFormat));
        map.insert(QStringLiteral("direction"), qt(rawValue(item.direction)));
        map.insert(QStringLiteral("status"), qt(rawValue(item.status)));
        map.insert(QStringLiteral("progress"), item.progress);
        map.insert(QStringLiteral("savedPath"), item.savedPath ? qt(*item.savedPath) : QString());
        map.insert(QStringLiteral("errorMessage"), item.errorMessage ? qt(*item.errorMessage) : QString());
        list.push_back(map);
    }
    return list;
}

QUrl AppState::homeFolder()
{
    return QUrl::fromLocalFile(QDir::homePath());
}

void AppState::setDeviceDisplayName(const QString& name)
{
    services_.settings->deviceDisplayName.set(name.toStdString());
}

void AppState::setLaunchAtLogin(bool enabled)
{
    if (services_.permissions->setLaunchAtLogin(enabled)) {
        ui_->showToast(ui_->text("toast.launch_at_login_updated"), false);
    } else {
        ui_->showToast(ui_->text("toast.autostart_failed"), true);
    }
}

void AppState::rotateIdentity()
{
    offGuiThread<bool>(
        [identity = services_.identity] {
            try {
                identity->rotateIdentity();
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        [](AppState& self, bool rotated) {
            if (!rotated) {
                self.ui_->showToast(self.ui_->text("toast.identity_failed"), true);
                return;
            }
            self.services_.auditLogger->log(
                SecurityAuditEvent::Severity::warning, "security", "Device Ed25519 identity rotated");
            self.notifyIdentityChanged();
            // Peers must find the new ID: the relay registration and the advertisement carry it.
            self.services_.sessionEngine->startHostAgent();
        });
}

void AppState::setUnattendedPassphrase(const QString& passphrase)
{
    offGuiThread<bool>(
        [identity = services_.identity, text = passphrase.toStdString()] {
            try {
                identity->setUnattendedPassphrase(text);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        [](AppState& self, bool ok) {
            if (ok) {
                self.services_.auditLogger->log(
                    SecurityAuditEvent::Severity::info, "security", "Unattended passphrase updated (PBKDF2-SHA256)");
                self.readUnattendedPassphrase();
            }
            Q_EMIT self.passphraseFinished(ok);
        });
}

void AppState::clearUnattendedPassphrase()
{
    offGuiThread<bool>(
        [identity = services_.identity] {
            identity->clearUnattendedPassphrase();
            return true;
        },
        [](AppState& self, bool) {
            self.services_.auditLogger->log(
                SecurityAuditEvent::Severity::info, "security", "Unattended access disabled");
            self.readUnattendedPassphrase();
        });
}

void AppState::saveConnectionPorts(const QString& relayPortText, const QString& directPortText)
{
    auto& settings = *services_.settings;
    auto& engine = *services_.sessionEngine;
    QStringList skipped;
    const auto quoted = [](const QString& text) {
        return QStringLiteral("\u201C") + (text.size() > 16 ? text.left(16) + QStringLiteral("\u2026") : text)
            + QStringLiteral("\u201D");
    };
    if (const auto port = portFromText(relayPortText.toStdString())) {
        settings.relayPort.set(*port);
    } else {
        skipped << ui_->text("toast.relay_port_invalid", {quoted(relayPortText).toStdString()});
    }
    if (const auto port = portFromText(directPortText.toStdString())) {
        // The listener reads 0 as its default port.
        const std::uint16_t effective = *port != 0 ? *port : RemoteSessionEngine::defaultListenPort;
        if (effective != engine.listeningPort() && tcpPortTaken(effective)) {
            skipped << ui_->text("toast.direct_port_taken", {std::to_string(effective)});
        } else {
            settings.directListenPort.set(*port);
        }
    } else {
        skipped << ui_->text("toast.direct_port_invalid", {quoted(directPortText).toStdString()});
    }
    engine.startHostAgent();
    if (skipped.isEmpty()) {
        ui_->showToast(ui_->text("toast.ports_saved"), false);
    } else {
        ui_->showToast(ui_->text("toast.not_saved", {skipped.join(QStringLiteral("; ")).toStdString()}), true);
    }
}

void AppState::clearSessionHistory()
{
    services_.deviceStore->clearSessionHistory();
}

void AppState::sendFile(const QUrl& file)
{
    if (!file.isLocalFile()) {
        Q_EMIT sendFileFinished(ui_->text("toast.local_files_only"));
        return;
    }
    // Opening the file may wait on its file system; the hashing itself runs on the manager's queue.
    offGuiThread<QString>(
        [transfers = services_.sessionEngine->fileTransfer(), path = file.toLocalFile().toStdString()] {
            const auto result = transfers->initiateSend(std::filesystem::path(path));
            if (const auto* error = std::get_if<Error>(&result)) {
                return QString::fromStdString(error->description());
            }
            return QString();
        },
        [](AppState& self, const QString& error) { Q_EMIT self.sendFileFinished(error); });
}

void AppState::cancelTransfer(const QString& id)
{
    if (const auto uuid = Uuid::parse(id.toStdString())) {
        services_.sessionEngine->fileTransfer()->cancelTransfer(*uuid);
    }
}

void AppState::revealReceivedFile(const QString& savedPath)
{
    if (savedPath.isEmpty()) {
        return;
    }
    const QString folder = QFileInfo(savedPath).absolutePath();
    const QUrl url = QUrl::fromLocalFile(folder);
    const bool opened = folderOpener_ ? folderOpener_(url) : QDesktopServices::openUrl(url);
    if (!opened) {
        ui_->showToast(ui_->text("files.folder_not_opened", {shownFolder(folder).toStdString()}), false);
    }
}

QString AppState::receivedFilesFolder() const
{
    return shownFolder(
        QString::fromStdString(services_.sessionEngine->fileTransfer()->destinationDirectory().string()));
}

QString AppState::shownFolder(const QString& path)
{
    const QString home = QDir::homePath();
    if (home != QDir::rootPath() && (path == home || path.startsWith(home + QLatin1Char('/')))) {
        return QLatin1Char('~') + path.mid(home.size());
    }
    return path;
}

void AppState::refreshPermissions()
{
    offGuiThread<bool>([permissions = services_.permissions] { return permissions->refresh().allHostPermissions(); },
        [](AppState&, bool) {});
}

void AppState::recheckPermissions()
{
    // The states just read count, not the flags published before.
    offGuiThread<bool>([permissions = services_.permissions] { return permissions->refresh().allHostPermissions(); },
        [](AppState& self, bool granted) {
            if (granted) {
                self.services_.analytics->trackPermissionsCompleted();
            }
            Q_EMIT self.permissionsRechecked();
        });
}

// --- Device and connection screens.

void AppState::bindDeviceScreens()
{
    auto& permissions = *services_.permissions;
    deviceScreenSubscriptions_.push_back(
        services_.settings->hostAlias.subscribe([this](const std::string&) { forward(&AppState::hostAliasChanged); }));
    deviceScreenSubscriptions_.push_back(services_.deviceStore->subscribeSessionHistory(
        [this](const auto&) { forward(&AppState::sessionHistoryCountChanged); }));
    deviceScreenSubscriptions_.push_back(permissions.screenRecordingGranted.subscribe(
        [this](const bool&) { forward(&AppState::hostPermissionsGrantedChanged); }));
    deviceScreenSubscriptions_.push_back(permissions.accessibilityGranted.subscribe(
        [this](const bool&) { forward(&AppState::hostPermissionsGrantedChanged); }));
    refreshHostFacts();
}

void AppState::inBackground(std::function<void()> work)
{
    // The one background thread of the state: its reads and writes of the secret store run
    // in the order they were asked for.
    worker_->start(std::move(work));
}

RemoteDevice AppState::deviceFromMap(const QVariantMap& map)
{
    RemoteDevice device;
    device.id = map.value(QStringLiteral("id")).toString().toStdString();
    device.name = map.value(QStringLiteral("name")).toString().toStdString();
    device.osVersion = map.value(QStringLiteral("osVersion")).toString().toStdString();
    device.architecture = map.value(QStringLiteral("architecture")).toString().toStdString();
    device.status = fromRawValue<DeviceStatus>(map.value(QStringLiteral("status")).toString().toStdString())
                        .value_or(DeviceStatus::offline);
    const QDateTime seen = map.value(QStringLiteral("lastSeen")).toDateTime();
    if (seen.isValid()) {
        device.lastSeen = Date::fromSecondsSince1970(static_cast<double>(seen.toMSecsSinceEpoch()) / 1000.0);
    }
    device.isFavorite = map.value(QStringLiteral("isFavorite")).toBool();
    device.isTrusted = map.value(QStringLiteral("isTrusted")).toBool();
    const auto optionalText = [&map](const char* key) -> std::optional<std::string> {
        const QVariant value = map.value(QLatin1String(key));
        if (!value.isValid() || value.isNull()) {
            return std::nullopt;
        }
        return value.toString().toStdString();
    };
    device.publicKeyBase64 = optionalText("publicKeyBase64");
    device.directHost = optionalText("directHost");
    const QVariant port = map.value(QStringLiteral("directPort"));
    bool portOk = false;
    const int portValue = port.isNull() ? -1 : port.toInt(&portOk);
    if (portOk && portValue >= 0 && portValue <= 65535) {
        device.directPort = static_cast<std::uint16_t>(portValue);
    }
    device.notes = map.value(QStringLiteral("notes")).toString().toStdString();
    device.isLocalMachine = map.value(QStringLiteral("isLocalMachine")).toBool();
    return device;
}

QString AppState::hostAlias() const
{
    return qt(services_.settings->hostAlias.get());
}

int AppState::sessionHistoryCount() const
{
    return static_cast<int>(services_.deviceStore->sessionHistory().size());
}

bool AppState::hostPermissionsGranted() const
{
    return services_.permissions->screenRecordingGranted.value() && services_.permissions->accessibilityGranted.value();
}

void AppState::refreshHostFacts()
{
    readUnattendedPassphrase();
    const auto generation = ++hostFactsGeneration_;
    inBackground([self = QPointer<AppState>(this), queue = services_.mainQueue, generation] {
        const auto address = RemoteSessionEngine::localIPv4Address();
        queue->post([self, generation, address] {
            // Only the newest read counts.
            if (!self || generation != self->hostFactsGeneration_) {
                return;
            }
            const QString text = address ? qt(*address) : QString();
            if (text != self->localIPv4Address_) {
                self->localIPv4Address_ = text;
                Q_EMIT self->hostFactsChanged();
            }
        });
    });
}

void AppState::loadHostPassword(const QString& deviceID)
{
    withSavedPassword(deviceID.toStdString(), [deviceID](AppState& self, std::optional<std::string> password) {
        Q_EMIT self.devices_->hostPasswordLoaded(deviceID, password ? qt(*password) : QString());
    });
}

bool AppState::connectWithPassword(const QVariantMap& deviceMapValue, const QString& password, bool savePassword)
{
    const std::string secret = trimmedWhitespaceAndNewlines(password.toStdString());
    if (secret.empty()) {
        return false;
    }
    RemoteDevice device = deviceFromMap(deviceMapValue);
    // A target typed by hand is saved and dialled under the same ID as the add sheet would.
    const std::string id = normalizedDeviceID(device.id);
    if (device.name == device.id) {
        device.name = id;
    }
    device.id = id;
    if (savePassword) {
        services_.deviceStore->upsertDevice(device);
        offGuiThread<bool>(
            [store = services_.deviceStore, secret, id = device.id] {
                store->saveHostPassword(secret, id);
                return true;
            },
            [](AppState& self, bool) { self.devices_->refreshSavedPasswords(); });
    }
    ui_->setConnectPromptDevice(std::nullopt);
    session_->setLastAttemptedDevice(device);
    services_.sessionEngine->connect(device.id, device.directHost, device.directPort, secret);
    return true;
}

void AppState::requestManualApproval(const QVariantMap& device)
{
    ui_->setConnectPromptDevice(std::nullopt);
    connectToDevice(deviceFromMap(device), std::nullopt, true);
}

void AppState::saveHostSetup(const QString& alias, const QString& passphrase)
{
    if (hostSetupBusy_) {
        return;
    }
    const QString storedAlias = qt(trimmedWhitespaceAndNewlines(alias.toStdString())).toLower();
    services_.settings->hostAlias.set(storedAlias.toStdString());
    const auto finish = [storedAlias](AppState& self) {
        self.services_.sessionEngine->startHostAgent();
        const QString named = storedAlias.isEmpty() ? self.deviceID() : storedAlias;
        self.ui_->showToast(self.ui_->text("toast.host_setup_saved", {named.toStdString()}));
        Q_EMIT self.hostSetupFinished(true, QString());
    };
    if (passphrase.isEmpty()) {
        finish(*this);
        return;
    }
    hostSetupBusy_ = true;
    Q_EMIT hostSetupBusyChanged();
    // The derivation takes a noticeable moment and the secret store may block: not on the GUI thread.
    inBackground([self = QPointer<AppState>(this), identity = services_.identity, queue = services_.mainQueue,
                     secret = passphrase.toStdString(), finish] {
        bool ok = true;
        try {
            identity->setUnattendedPassphrase(secret);
        } catch (...) {
            ok = false;
        }
        queue->post([self, ok, finish] {
            if (!self) {
                return;
            }
            self->hostSetupBusy_ = false;
            Q_EMIT self->hostSetupBusyChanged();
            self->refreshHostFacts();
            if (ok) {
                finish(*self);
            } else {
                Q_EMIT self->hostSetupFinished(false, self->ui_->text("settings.passphrase_too_short"));
            }
        });
    });
}

} // namespace zr
