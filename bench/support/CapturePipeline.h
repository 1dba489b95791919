#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Capture/ScreenCaptureEngine.h"
#include "Platform/X11ScreenCapture.h"

namespace zr::bench {

// Capture ticks back to back instead of at the preset's rate.
class ImmediateScheduler final : public Scheduler {
public:
    std::shared_ptr<ScheduledTask> schedule(Duration, std::shared_ptr<TaskQueue> queue, Task task) override
    {
        queue->post(std::move(task));
        return std::make_shared<Nothing>();
    }
    std::shared_ptr<ScheduledTask> scheduleRepeating(Duration, Duration, std::shared_ptr<TaskQueue>, Task) override
    {
        return std::make_shared<Nothing>();
    }

private:
    struct Nothing final : ScheduledTask {
        void cancel() override { }
    };
};

// Capture of the display's first monitor, as fast as it goes.
inline ScreenCaptureEngine::Environment flatOutCapture(const std::string& display)
{
    return {.sourceFactory = X11ScreenCapture::factory(display), .scheduler = std::make_shared<ImmediateScheduler>()};
}

// Frames per second of the bare capture and encode loop over `duration`, after a second of
// warm-up; 0 when capture cannot start.
inline double measureCaptureEncodeFps(const std::string& display, std::chrono::seconds duration)
{
    using Clock = std::chrono::steady_clock;
    std::atomic<int> frames{0};
    auto engine = ScreenCaptureEngine::create(
        [&](EncodedVideoFrame) { ++frames; }, [](const Error&) {}, flatOutCapture(display));
    std::promise<bool> started;
    engine->start(QualityPreset::auto_, false,
        [&](const std::optional<Error>& error, CaptureSize) { started.set_value(!error); });
    if (!started.get_future().get()) {
        return 0;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int before = frames;
    const auto start = Clock::now();
    std::this_thread::sleep_for(duration);
    const int counted = frames - before;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::promise<void> stopped;
    engine->stop([&] { stopped.set_value(); });
    stopped.get_future().wait();
    return counted / seconds;
}

} // namespace zr::bench
