#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <functional>
#include <memory>

#include "Capture/LatestPicture.h"
#include "Models/DeviceModels.h"
#include "Models/ProtocolMessages.h"
#include "Support/Clock.h"
#include "Support/MainQueue.h"
#include "Support/Published.h"
#include "Support/Scheduler.h"

namespace zr {

class RemoteSessionEngine;

// The controlled host's screen as the viewer's canvas reaches it: the newest picture (and word
// of each new one on the GUI thread's queue), the session's state, and where the user's input
// and clipboard go. The session's screen is Session.screen; a canvas needs nothing else.
class RemoteScreen final : public QObject {
    Q_OBJECT
    QML_ANONYMOUS

public:
    RemoteScreen(std::shared_ptr<RemoteSessionEngine> engine, std::shared_ptr<MainQueue> guiQueue,
        std::shared_ptr<Clock> clock, std::shared_ptr<Scheduler> scheduler, QObject* parent = nullptr);

    // The one-picture slot the decoder leaves its pictures in; it lives as long as the engine.
    std::shared_ptr<LatestPicture> pictures() const;
    const std::shared_ptr<MainQueue>& guiQueue() const { return guiQueue_; }
    MonotonicTime now() const { return clock_->monotonicNow(); }
    // Runs `work` on the GUI thread's queue after `delay`.
    void later(std::chrono::milliseconds delay, std::function<void()> work) const;
    [[nodiscard]] Subscription subscribeSessionState(std::function<void(const DeviceStatus&)> observer) const;
    void sendInput(const RemoteInputEvent& event) const;
    // Sends the host this machine's clipboard now, changed or not: whether it went.
    bool pushClipboard() const;

private:
    std::shared_ptr<RemoteSessionEngine> engine_;
    std::shared_ptr<MainQueue> guiQueue_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<Scheduler> scheduler_;
};

} // namespace zr
