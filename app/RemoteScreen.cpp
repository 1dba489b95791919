/*
 * Passes a canvas's requests on to the shared session engine, and puts delayed work on the GUI
 * queue through the scheduler.
 */
#include "RemoteScreen.h"

#include "Session/RemoteSessionEngine.h"

namespace zr {

RemoteScreen::RemoteScreen(std::shared_ptr<RemoteSessionEngine> engine, std::shared_ptr<MainQueue> guiQueue,
    std::shared_ptr<Clock> clock, std::shared_ptr<Scheduler> scheduler, QObject* parent)
    : QObject(parent)
    , engine_(std::move(engine))
    , guiQueue_(std::move(guiQueue))
    , clock_(std::move(clock))
    , scheduler_(std::move(scheduler))
{
}

std::shared_ptr<LatestPicture> RemoteScreen::pictures() const
{
    // The pointer refers to the engine's latestFrame but shares ownership of the engine itself, so
    // whoever holds the picture slot keeps the whole engine alive.
    return {engine_, &engine_->latestFrame};
}

void RemoteScreen::later(std::chrono::milliseconds delay, std::function<void()> work) const
{
    scheduler_->schedule(delay, guiQueue_, std::move(work));
}

Subscription RemoteScreen::subscribeSessionState(std::function<void(const DeviceStatus&)> observer) const
{
    return engine_->connectionState.subscribe(std::move(observer));
}

void RemoteScreen::sendInput(const RemoteInputEvent& event) const
{
    engine_->sendInput(event);
}

bool RemoteScreen::pushClipboard() const
{
    return engine_->syncClipboardNow(true);
}

} // namespace zr
