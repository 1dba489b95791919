/*
 * Lets a second launch hand over to the running program through a local socket. claim first acts
 * as a client, sending a request line and waiting for the answer line; only when that fails does
 * it become the server. From then on acceptConnections answers each request and emits
 * activationRequested, which needs a running event loop.
 */
#include "SingleInstance.h"

#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

#include "Support/Log.h"

namespace zr {

namespace {

const Log singleInstanceLog("app.instance");

// The newline ends a message: both sides wait for a full line, and readLine keeps the newline, so
// it is part of the comparison.
constexpr char showRequest[] = "show\n";
constexpr char answer[] = "ok\n";

} // namespace

QString SingleInstance::defaultSocketPath()
{
    const auto name = QStringLiteral("zorvane-%1").arg(::getuid());
    const auto runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // A variable that is set but names no existing folder is passed over too, since a socket could
    // not be created there.
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir()) {
        return QDir(runtime).filePath(name);
    }
    return QDir(QDir::tempPath()).filePath(name);
}

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent)
    , socketPath_(std::move(socketPath))
{
}

SingleInstance::~SingleInstance()
{
    if (server_ != nullptr) {
        server_->close(); // removes the socket file
    }
}

bool SingleInstance::askRunningInstance()
{
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (!socket.waitForConnected(answerTimeoutMs)) {
        return false;
    }
    socket.write(showRequest);
    if (!socket.waitForBytesWritten(answerTimeoutMs)) {
        return false;
    }
    // A stream may deliver the answer in pieces, so this waits until a whole line is there. The
    // timeout starts anew for each wait.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(answerTimeoutMs)) {
            return false;
        }
    }
    return socket.readLine() == answer;
}

SingleInstance::Outcome SingleInstance::claim()
{
    if (askRunningInstance()) {
        return Outcome::forwarded;
    }
    server_ = new QLocalServer(this);
    // Only this user may connect, also in a shared temporary folder.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath_)) {
        // Left over from a program that is gone (nobody answered above).
        QLocalServer::removeServer(socketPath_);
        // If this fails as well, the outcome is still first: the program runs, but later launches
        // cannot reach it.
        if (!server_->listen(socketPath_)) {
            singleInstanceLog.warning(
                "cannot listen on ", socketPath_.toStdString(), ": ", server_->errorString().toStdString());
        }
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
    return Outcome::first;
}

void SingleInstance::acceptConnections()
{
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                // A short unfinished line may still be completed, so up to 64 bytes are left in
                // the buffer until more arrives; beyond that the connection is dropped.
                if (socket->bytesAvailable() > 64) {
                    socket->abort(); // not one of ours
                }
                return;
            }
            if (socket->readLine() == showRequest) {
                socket->write(answer);
                socket->flush();
                Q_EMIT activationRequested();
            }
            socket->disconnectFromServer();
        });
    }
}

} // namespace zr
