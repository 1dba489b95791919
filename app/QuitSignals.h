#pragma once

#include <QObject>

class QSocketNotifier;

namespace zr {

// SIGTERM and SIGINT end the event loop like any other quit, so the same shutdown runs: the
// handler only writes a byte into a pipe that the event loop watches.
class QuitSignals final : public QObject {
    Q_OBJECT

public:
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

signals:
    void quitRequested(int signalNumber);

private:
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace zr
