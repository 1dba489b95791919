#include <QtQml/qqmlextensionplugin.h>

#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QThreadPool>
#include <QtQuickTest>
#include <memory>

#include "AppRig.h"
#include "ThemeFonts.h"
#include "Transfer/FileTransferManager.h"

Q_IMPORT_QML_PLUGIN(Zorvane_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Zorvane_ViewsPlugin)

namespace {

// The screens' tests drive the application's state over a real engine with in-memory stores.
// What only the engine or its relay client can change (a session's state, a request that
// waits for approval, transfers) is set on their published values here, as they would set it.
class Rig : public QObject {
    Q_OBJECT

public:
    // Runs the main queue: what the state forwards arrives.
    Q_INVOKABLE void run() { rig_->run(); }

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
    Q_INVOKABLE QString setPendingRequest(const QString& peerName)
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
        rig_->app->setEditingDevice(device(id, name));
    }
    Q_INVOKABLE void promptForDevice(const QString& id, const QString& name)
    {
        rig_->app->setConnectPromptDevice(device(id, name));
    }

    Q_INVOKABLE int directListenPort() const { return rig_->harness.settings->directListenPort.get(); }

    // Where a test's pictures go.
    Q_INVOKABLE QString artifactPath(const QString& name) const
    {
        QDir().mkpath(QStringLiteral(ZR_VIEWS_ARTIFACT_DIR));
        return QStringLiteral(ZR_VIEWS_ARTIFACT_DIR "/") + name;
    }

    // Device and connection screens.
    // Waits for the state's background reads (secret store, addresses, passphrase) and
    // delivers their answers.
    Q_INVOKABLE void settle()
    {
        for (int round = 0; round < 4; ++round) {
            QThreadPool::globalInstance()->waitForDone();
            rig_->run();
        }
    }
    Q_INVOKABLE void saveDevice(const QVariantMap& fields)
    {
        zr::RemoteDevice device = zr::AppState::deviceFromMap(fields);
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
                return zr::AppState::deviceMap(device);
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
        const auto& device = rig_->app->lastAttemptedDevice();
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
    Q_INVOKABLE bool hasUnattendedPassphrase() const { return rig_->harness.identity->hasUnattendedPassphrase(); }
    Q_INVOKABLE QString hostAliasSetting() const
    {
        return QString::fromStdString(rig_->harness.settings->hostAlias.get());
    }

    void start() { rig_ = std::make_unique<zr::test::AppRig>(); }
    zr::AppState* app() const { return rig_->app.get(); }
    void stop() { rig_.reset(); }

private:
    static zr::RemoteDevice device(const QString& id, const QString& name)
    {
        zr::RemoteDevice device;
        device.id = id.toStdString();
        device.name = name.toStdString();
        return device;
    }

    std::unique_ptr<zr::test::AppRig> rig_;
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
        engine->rootContext()->setContextProperty(QStringLiteral("app"), rig_.app());
        engine->rootContext()->setContextProperty(QStringLiteral("rig"), &rig_);
    }
    void cleanupTestCase() { rig_.stop(); }

private:
    Rig rig_;
};

} // namespace

// Runs the screens' QML tests (one file per run, given with -input) on the offscreen platform.
QUICK_TEST_MAIN_WITH_SETUP(views, Setup)

#include "ViewsQmlTest.moc"
