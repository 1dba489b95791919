#include <QtQml/qqmlextensionplugin.h>

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QtQuickTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "AppRig.h"
#include "ThemeFonts.h"
#include "Transfer/FileTransferManager.h"
#include "support/RelayTestServer.h"

Q_IMPORT_QML_PLUGIN(Zorvane_StatePlugin)
Q_IMPORT_QML_PLUGIN(Zorvane_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Zorvane_ViewsPlugin)
Q_IMPORT_QML_PLUGIN(Zorvane_ViewerPlugin)

namespace {

// The screens' tests drive the application's state over a real engine with in-memory stores.
// What only the engine or its relay client can change (a session's state, a request that
// waits for approval, transfers) is set on their published values here, as they would set it.
class Rig : public QObject {
    Q_OBJECT

public:
    // Runs the main queue: what the state forwards arrives.
    Q_INVOKABLE void run() { rig_->run(); }
    // Moves the interface's fake time on (toasts, the copied mark).
    Q_INVOKABLE void advance(int milliseconds) { rig_->advance(std::chrono::milliseconds(milliseconds)); }

    Q_INVOKABLE void setSession(const QString& state, const QString& role)
    {
        auto& engine = rig_->engine();
        using Role = zr::RemoteSessionEngine::Role;
        engine.activeRole.set(role == QLatin1String("host") ? Role::host
                : role == QLatin1String("controller")       ? Role::controller
                                                            : Role::idle);
        engine.connectionState.set(
            zr::fromRawValue<zr::DeviceStatus>(state.toStdString()).value_or(zr::DeviceStatus::offline));
        rig_->run();
    }

    // A request from `peerName`; an empty name clears it. Returns the request's ID.
    // `followsAnother`: it took another request's place a moment ago.
    Q_INVOKABLE QString setPendingRequest(const QString& peerName, bool followsAnother = false)
    {
        auto& engine = rig_->engine();
        if (peerName.isEmpty()) {
            engine.pendingIncomingRequest.set(std::nullopt);
            rig_->run();
            return {};
        }
        zr::IncomingConnectionRequest request;
        request.id = zr::Uuid::random();
        request.peerDeviceID = "K7Q-4RM-2XW";
        request.peerName = peerName.toStdString();
        request.sasCode = "482 913";
        request.followsAnother = followsAnother;
        engine.pendingIncomingRequest.set(request);
        rig_->run();
        return QString::fromStdString(request.id.string());
    }

    // One transfer item per status given ("pending", "transferring", ...).
    Q_INVOKABLE void setTransfers(const QStringList& statuses)
    {
        std::vector<zr::FileTransferItem> items;
        for (const auto& status : statuses) {
            zr::FileTransferItem item;
            item.id = zr::Uuid::random();
            item.fileName = "report.pdf";
            item.status = zr::fromRawValue<zr::FileTransferItem::Status>(status.toStdString())
                              .value_or(zr::FileTransferItem::Status::pending);
            items.push_back(item);
        }
        rig_->engine().fileTransfer()->items().set(std::move(items));
        rig_->run();
    }

    Q_INVOKABLE void setRelay(bool connected, const QString& statusText)
    {
        auto& relay = *rig_->engine().relayClient();
        relay.relayStatusText().set(statusText.toStdString());
        relay.isConnectedToRelay().set(connected);
        rig_->run();
    }

    Q_INVOKABLE void setHostListener(bool running)
    {
        rig_->engine().isHostListenerRunning.set(running);
        rig_->run();
    }

    // Puts the device with this ID and name under edit, or up for a password.
    Q_INVOKABLE void editDevice(const QString& id, const QString& name)
    {
        rig_->app->ui().setEditingDevice(device(id, name));
    }
    Q_INVOKABLE void promptForDevice(const QString& id, const QString& name)
    {
        rig_->app->ui().setConnectPromptDevice(device(id, name));
    }
    // Puts a device no list need hold (one found nearby, a typed target) up for a password.
    Q_INVOKABLE void promptForRecord(const QVariantMap& fields)
    {
        rig_->app->ui().setConnectPromptDevice(zr::deviceFromMap(fields));
        rig_->run();
    }

    Q_INVOKABLE int directListenPort() const { return rig_->harness.settings->directListenPort.get(); }

    // Where a test's pictures go.
    Q_INVOKABLE QString artifactPath(const QString& name) const
    {
        QDir().mkpath(QStringLiteral(ZR_VIEWS_ARTIFACT_DIR));
        return QStringLiteral(ZR_VIEWS_ARTIFACT_DIR "/") + name;
    }

    // --- Settings, sessions and audit, transfers, sharing and permission pages.
    // A finished session record: started `secondsAgo` before now, lasting `seconds` (negative:
    // still open).
    Q_INVOKABLE void addSession(const QString& name, const QString& direction, const QString& mode, double secondsAgo,
        double seconds, const QString& status)
    {
        zr::SessionRecord record;
        record.id = zr::Uuid::random();
        record.remoteDeviceID = "ZN-111-222-333";
        record.remoteDeviceName = name.toStdString();
        record.direction = zr::fromRawValue<zr::SessionRecord::SessionDirection>(direction.toStdString())
                               .value_or(zr::SessionRecord::SessionDirection::outgoing);
        record.mode = zr::fromRawValue<zr::ConnectionMode>(mode.toStdString()).value_or(zr::ConnectionMode::directLAN);
        record.startedAt = rig_->harness.clock->now() - secondsAgo;
        if (seconds >= 0) {
            record.endedAt = record.startedAt + seconds;
        }
        record.status = status.toStdString();
        rig_->harness.deviceStore->recordSession(record);
        rig_->run();
    }
    Q_INVOKABLE void logAudit(
        const QString& severity, const QString& category, const QString& message, const QVariant& peerID)
    {
        std::optional<std::string> peer;
        if (peerID.isValid() && !peerID.isNull()) {
            peer = peerID.toString().toStdString();
        }
        rig_->harness.auditLogger->log(zr::fromRawValue<zr::SecurityAuditEvent::Severity>(severity.toStdString())
                                           .value_or(zr::SecurityAuditEvent::Severity::info),
            category.toStdString(), message.toStdString(), peer);
        rig_->run();
    }
    // `times` refusals of one kind, each from an address of its own, as a flood logs them.
    Q_INVOKABLE void logRefusals(const QString& message, int times)
    {
        for (int i = 0; i < times; ++i) {
            rig_->harness.auditLogger->log(zr::SecurityAuditEvent::Severity::critical, "security",
                message.toStdString(), "ZN-" + std::to_string(900 + i), "192.0.2." + std::to_string(i));
        }
        rig_->run();
    }
    Q_INVOKABLE void clearAudit()
    {
        rig_->harness.auditLogger->clear();
        rig_->run();
    }
    Q_INVOKABLE void setTelemetry(const QString& sas, const QString& resolution, double fps)
    {
        zr::SessionTelemetry telemetry;
        telemetry.sasCode = sas.toStdString();
        telemetry.resolution = resolution.toStdString();
        telemetry.fps = fps;
        rig_->engine().telemetry.set(telemetry);
        rig_->engine().activePeerName.set("Studio");
        rig_->engine().activePeerID.set("ZN-444-555-666");
        rig_->run();
    }
    // Transfer rows from maps with status, direction, errorMessage, savedPath, fileSize, progress.
    Q_INVOKABLE void setTransferRows(const QVariantList& rows)
    {
        std::vector<zr::FileTransferItem> items;
        for (const auto& value : rows) {
            const auto row = value.toMap();
            zr::FileTransferItem item;
            item.id = zr::Uuid::random();
            item.fileName
                = row.value(QStringLiteral("fileName"), QStringLiteral("report.pdf")).toString().toStdString();
            item.status = zr::fromRawValue<zr::FileTransferItem::Status>(row.value("status").toString().toStdString())
                              .value_or(zr::FileTransferItem::Status::pending);
            item.direction
                = zr::fromRawValue<zr::FileTransferItem::Direction>(row.value("direction").toString().toStdString())
                      .value_or(zr::FileTransferItem::Direction::send);
            if (row.contains("errorMessage")) {
                item.errorMessage = row.value("errorMessage").toString().toStdString();
            }
            if (row.contains("savedPath")) {
                item.savedPath = row.value("savedPath").toString().toStdString();
            }
            item.fileSize = row.value("fileSize").toULongLong();
            item.progress = row.value("progress").toDouble();
            items.push_back(item);
        }
        rig_->engine().fileTransfer()->items().set(std::move(items));
        rig_->run();
    }
    // A file of `bytes` zero bytes in the rig's folder, as a URL.
    Q_INVOKABLE QUrl makeFile(const QString& name, qint64 bytes)
    {
        const auto path = rig_->harness.folder.path() / name.toStdString();
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path).close();
        std::filesystem::resize_file(path, static_cast<std::uintmax_t>(bytes)); // sparse: fast at any size
        return QUrl::fromLocalFile(QString::fromStdString(path.string()));
    }
    Q_INVOKABLE void saveDevice(const QString& id, const QString& name, bool trusted)
    {
        auto record = device(id, name);
        record.isTrusted = trusted;
        record.publicKeyBase64 = std::string(44, 'A');
        rig_->harness.deviceStore->upsertDevice(record);
        rig_->run();
    }
    Q_INVOKABLE QVariantList savedDevices() const
    {
        QVariantList list;
        for (const auto& saved : rig_->harness.deviceStore->savedDevices()) {
            list.push_back(zr::deviceMap(saved));
        }
        return list;
    }
    Q_INVOKABLE void trackUsage(int attempts, int successes, double seconds)
    {
        auto& analytics = *rig_->harness.analytics;
        for (int i = 0; i < attempts; ++i) {
            analytics.trackConnectionAttempt();
        }
        for (int i = 0; i < successes; ++i) {
            analytics.trackConnectionSuccess();
        }
        analytics.trackSessionDuration(seconds);
        rig_->run();
    }
    Q_INVOKABLE QVariant permissionsCompletedAt() const
    {
        const auto& at = rig_->harness.analytics->summary().permissionsCompletedAt;
        return at ? QVariant(at->secondsSince1970()) : QVariant();
    }
    Q_INVOKABLE void setPermissionChecks(bool screenRecording, bool accessibility)
    {
        rig_->screenRecording->store(screenRecording);
        rig_->accessibility->store(accessibility);
    }
    // Puts a file where the autostart folder would be made, so the login entry cannot be written.
    Q_INVOKABLE void blockAutostart()
    {
        const auto folder = rig_->app->services().permissions->autostartEntryPath().parent_path();
        std::filesystem::remove_all(folder);
        std::ofstream(folder).close();
    }
    Q_INVOKABLE int relayPort() const { return rig_->harness.settings->relayPort.get(); }
    // A relay on loopback that this machine registers with.
    Q_INVOKABLE void useRelay()
    {
        relay_ = std::make_unique<zr::test::RelayTestServer>();
        const auto relaySettings = relay_->settings(zr::test::RelayCarrier::tcp);
        auto& settings = *rig_->harness.settings;
        settings.relayHost.set(relaySettings.relayHost);
        settings.relayPort.set(relaySettings.relayPort);
        settings.relayUseTLS.set(false);
        settings.relayEnabled.set(true);
        rig_->engine().startHostAgent();
        rig_->run();
    }
    Q_INVOKABLE bool relayKnows(const QString& deviceID) const
    {
        return relay_ && relay_->isRegistered(deviceID.toStdString());
    }
    Q_INVOKABLE void stopRelay()
    {
        rig_->harness.settings->relayEnabled.set(false);
        rig_->engine().startHostAgent();
        rig_->run();
        relay_.reset();
    }
    // A port another program listens on, held until the rig ends.
    Q_INVOKABLE int occupyPort()
    {
        auto acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(
            io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::tcp::v4(), 0));
        const int port = acceptor->local_endpoint().port();
        held_.push_back(std::move(acceptor));
        return port;
    }

    // Device and connection screens.
    // Waits for the state's background reads (secret store, addresses, passphrase) and
    // delivers their answers.
    Q_INVOKABLE void settle()
    {
        for (int round = 0; round < 4; ++round) {
            rig_->app->waitForBackgroundWork();
            rig_->run();
        }
    }
    Q_INVOKABLE void saveDeviceRecord(const QVariantMap& fields)
    {
        zr::RemoteDevice device = zr::deviceFromMap(fields);
        if (device.osVersion.empty()) {
            device.osVersion = "macOS";
        }
        rig_->harness.deviceStore->upsertDevice(device);
        rig_->run();
    }
    Q_INVOKABLE void clearDevices()
    {
        for (const auto& device : std::vector(rig_->harness.deviceStore->savedDevices())) {
            rig_->harness.deviceStore->removeDevice(device.id);
        }
        rig_->run();
    }
    Q_INVOKABLE QVariant savedDevice(const QString& id) const
    {
        for (const auto& device : rig_->harness.deviceStore->savedDevices()) {
            if (device.id == id.toStdString()) {
                return zr::deviceMap(device);
            }
        }
        return {};
    }
    Q_INVOKABLE int savedDeviceCount() const
    {
        return static_cast<int>(rig_->harness.deviceStore->savedDevices().size());
    }
    Q_INVOKABLE QString storedPassword(const QString& id) const
    {
        return QString::fromStdString(rig_->harness.deviceStore->loadHostPassword(id.toStdString()).value_or(""));
    }
    Q_INVOKABLE void storePassword(const QString& id, const QString& password)
    {
        rig_->harness.deviceStore->saveHostPassword(password.toStdString(), id.toStdString());
    }
    Q_INVOKABLE QString lastAttemptedID() const
    {
        const auto& device = rig_->app->session().lastAttemptedDevice();
        return device ? QString::fromStdString(device->id) : QString();
    }
    Q_INVOKABLE void setPeer(const QString& id, const QString& name, const QString& sasCode)
    {
        auto& engine = rig_->engine();
        engine.activePeerID.set(id.toStdString());
        engine.activePeerName.set(name.toStdString());
        auto telemetry = engine.telemetry.value();
        telemetry.sasCode = sasCode.toStdString();
        engine.telemetry.set(telemetry);
        rig_->run();
    }
    Q_INVOKABLE void setLastError(const QString& message)
    {
        rig_->engine().lastErrorMessage.set(
            message.isEmpty() ? std::nullopt : std::optional<std::string>(message.toStdString()));
        rig_->run();
    }
    // A passphrase already stored, as at a start after one was set: the state learns of it
    // only when it reads the store.
    Q_INVOKABLE void storePassphrase(const QString& passphrase)
    {
        rig_->harness.identity->setUnattendedPassphrase(passphrase.toStdString());
    }
    Q_INVOKABLE bool hasUnattendedPassphrase() const { return rig_->harness.identity->hasUnattendedPassphrase(); }
    Q_INVOKABLE QString hostAliasSetting() const
    {
        return QString::fromStdString(rig_->harness.settings->hostAlias.get());
    }

    // The viewer and the session prompts: what the engine publishes while it connects, waits
    // for approval, fails or shows the host's screen.
    Q_INVOKABLE void setPeerName(const QString& name)
    {
        rig_->engine().activePeerName.set(name.toStdString());
        rig_->run();
    }
    // `code` names a ConnectionStatusCode ("" is none); `values` are the status's values.
    Q_INVOKABLE void setProgress(
        const QString& code, const QStringList& values, bool awaitingApproval, const QString& sas)
    {
        using Code = zr::ConnectionStatusCode;
        static const std::map<QString, Code> codes{{"", Code::none}, {"connectingRelay", Code::connectingRelay},
            {"awaitingApproval", Code::awaitingApproval}, {"reconnecting", Code::reconnecting}};
        zr::ConnectionStatus status{codes.at(code), {}};
        for (const auto& value : values) {
            status.arguments.push_back(value.toStdString());
        }
        auto& engine = rig_->engine();
        engine.connectionStatus.set(status);
        engine.isAwaitingHostApproval.set(awaitingApproval);
        engine.pendingOutgoingSAS.set(sas.toStdString());
        rig_->run();
    }
    // An undefined message is none.
    Q_INVOKABLE void setErrorMessage(const QVariant& message)
    {
        rig_->engine().lastErrorMessage.set(
            message.isValid() && !message.isNull() ? std::optional(message.toString().toStdString()) : std::nullopt);
        rig_->run();
    }
    Q_INVOKABLE void setViewerTelemetry(const QString& resolution, double fps, double rttMs, const QString& sas)
    {
        zr::SessionTelemetry telemetry;
        telemetry.resolution = resolution.toStdString();
        telemetry.fps = fps;
        telemetry.rttMs = rttMs;
        telemetry.sasCode = sas.toStdString();
        rig_->engine().telemetry.set(telemetry);
        rig_->run();
    }
    // Decoded pictures of one colour each, left in the engine's slot one after another in one
    // turn (a burst), as its decoder leaves them; the colours as "#rrggbb". None clears it.
    Q_INVOKABLE void publishPictures(int width, int height, const QStringList& colours)
    {
        auto& engine = rig_->engine();
        if (colours.isEmpty()) {
            engine.latestFrame.set(nullptr);
        }
        for (const auto& name : colours) {
            const QColor colour(name);
            auto picture = std::make_shared<zr::VideoImage>();
            picture->width = width;
            picture->height = height;
            picture->pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
            for (std::size_t at = 0; at < picture->pixels.size(); at += 4) {
                picture->pixels[at] = static_cast<std::uint8_t>(colour.blue());
                picture->pixels[at + 1] = static_cast<std::uint8_t>(colour.green());
                picture->pixels[at + 2] = static_cast<std::uint8_t>(colour.red());
                picture->pixels[at + 3] = 255;
            }
            engine.latestFrame.set(picture);
        }
        rig_->run();
    }
    // Starts a real attempt at a device on a port where nothing listens; it fails soon.
    Q_INVOKABLE void attemptUnreachableDevice(const QString& id, const QString& name)
    {
        auto target = device(id, name);
        target.directHost = "127.0.0.1";
        target.directPort = zr::test::freeTcpPort();
        rig_->app->session().connectToDevice(target, std::nullopt, true);
        rig_->run();
    }
    // Whether the audit log holds an event with this message.
    Q_INVOKABLE bool audited(const QString& message) const
    {
        const auto& events = rig_->harness.auditLogger->events();
        return std::any_of(events.begin(), events.end(),
            [&](const zr::SecurityAuditEvent& event) { return event.message == message.toStdString(); });
    }
    // Starts a real attempt at a host that takes the connection and never answers: the
    // attempt stays under way (its time limit runs in fake time).
    Q_INVOKABLE void attemptSilentDevice(const QString& id, const QString& name)
    {
        if (!silentHost) {
            silentHost = std::make_unique<QTcpServer>();
            silentHost->listen(QHostAddress::LocalHost);
        }
        auto target = device(id, name);
        target.directHost = "127.0.0.1";
        target.directPort = silentHost->serverPort();
        rig_->app->session().connectToDevice(target, std::nullopt, true);
        rig_->run();
    }
    std::unique_ptr<QTcpServer> silentHost;
    // What a keyboard of another script and an input method deliver to the focused item.
    Q_INVOKABLE void typeWithoutKey(QQuickItem* item, const QString& text)
    {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, text);
        QCoreApplication::sendEvent(item->window(), &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, text);
        QCoreApplication::sendEvent(item->window(), &release);
    }
    Q_INVOKABLE void commitText(QQuickItem* item, const QString& text)
    {
        QInputMethodEvent event;
        event.setCommitString(text);
        QCoreApplication::sendEvent(item, &event);
    }
    // Where the engine puts received files.
    Q_INVOKABLE QString receivedFolder() const
    {
        return QString::fromStdString(rig_->engine().fileTransfer()->destinationDirectory().string());
    }
    // The file manager: whether it answers, and the folders it was asked to open.
    Q_INVOKABLE void setFileManagerAnswers(bool answers)
    {
        rig_->app->transferActivity().setFolderOpener([this, answers](const QUrl& folder) {
            openedFolders_.push_back(folder.toLocalFile());
            return answers;
        });
    }
    Q_INVOKABLE QStringList openedFolders() const { return openedFolders_; }
    Q_INVOKABLE double lastQuality() const { return static_cast<double>(rig_->engine().currentQuality()); }

    void start() { rig_ = std::make_unique<zr::test::AppRig>(); }
    zr::AppState* app() const { return rig_->app.get(); }
    void stop()
    {
        relay_.reset();
        rig_.reset();
    }

private:
    static zr::RemoteDevice device(const QString& id, const QString& name)
    {
        zr::RemoteDevice device;
        device.id = id.toStdString();
        device.name = name.toStdString();
        return device;
    }

    std::unique_ptr<zr::test::AppRig> rig_;
    QStringList openedFolders_;
    // For the settings and pages' tests.
    std::unique_ptr<zr::test::RelayTestServer> relay_;
    boost::asio::io_context io_;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> held_;
};

class Setup : public QObject {
    Q_OBJECT

public Q_SLOTS:
    void applicationAvailable() { zr::theme::installApplicationFont(); }

    void qmlEngineAvailable(QQmlEngine* engine)
    {
        rig_.start();
        rig_.run();
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        zr::AppState::exposeTo(*engine, *rig_.app());
        engine->rootContext()->setContextProperty(QStringLiteral("rig"), &rig_);
    }
    void cleanupTestCase()
    {
        // What the screens handed to deleteLater (a canvas's texture, say) goes before the end.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        rig_.stop();
    }

private:
    Rig rig_;
};

} // namespace

// Runs the screens' QML tests (one file per run, given with -input) on the offscreen platform.
QUICK_TEST_MAIN_WITH_SETUP(views, Setup)

#include "ViewsQmlTest.moc"
