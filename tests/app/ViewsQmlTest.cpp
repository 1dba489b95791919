#include <QtQml/qqmlextensionplugin.h>

#include <QColor>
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
#include <memory>

#include "AppRig.h"
#include "ThemeFonts.h"
#include "Transfer/FileTransferManager.h"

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

    // The viewer and the session prompts: what the engine publishes while it connects, waits
    // for approval, fails or shows the host's screen.
    Q_INVOKABLE void setPeerName(const QString& name)
    {
        rig_->engine().activePeerName.set(name.toStdString());
        rig_->run();
    }
    Q_INVOKABLE void setProgress(const QString& detail, bool awaitingApproval, const QString& sas)
    {
        auto& engine = rig_->engine();
        engine.connectionStatusDetail.set(detail.toStdString());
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
    Q_INVOKABLE void setTelemetry(const QString& resolution, double fps, double rttMs, const QString& sas)
    {
        zr::SessionTelemetry telemetry;
        telemetry.resolution = resolution.toStdString();
        telemetry.fps = fps;
        telemetry.rttMs = rttMs;
        telemetry.sasCode = sas.toStdString();
        rig_->engine().telemetry.set(telemetry);
        rig_->run();
    }
    // Decoded pictures of one colour each, published one after another in one turn (a burst),
    // as the engine publishes them; the colours as "#rrggbb". None clears the picture.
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
        rig_->app->connectToDevice(target, std::nullopt, true);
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
        rig_->app->connectToDevice(target, std::nullopt, true);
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
    // Moves the interface's fake time on.
    Q_INVOKABLE void advance(int milliseconds) { rig_->advance(std::chrono::milliseconds(milliseconds)); }
    Q_INVOKABLE double lastQuality() const { return static_cast<double>(rig_->engine().currentQuality()); }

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
