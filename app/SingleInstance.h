#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace zr {

// One program per user: the first instance listens on a local socket; a later one asks it to
// bring its window forward and leaves. A socket that nobody answers on is left over from a
// program that died, and is taken over.
class SingleInstance final : public QObject {
    Q_OBJECT

public:
    enum class Outcome {
        first, // this process is the instance; it now listens
        forwarded // another instance answered and was asked to come forward
    };

    // "zorvane-<uid>" in $XDG_RUNTIME_DIR, else in the temporary folder.
    static QString defaultSocketPath();

    explicit SingleInstance(QString socketPath = defaultSocketPath(), QObject* parent = nullptr);
    ~SingleInstance() override;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Asks a running instance, else starts listening. Blocks for at most about a second.
    Outcome claim();

    static constexpr int answerTimeoutMs = 1000;

signals:
    // Another launch asked this instance to show its window.
    void activationRequested();

private:
    void acceptConnections();
    bool askRunningInstance();

    QString socketPath_;
    QLocalServer* server_ = nullptr;
};

} // namespace zr
