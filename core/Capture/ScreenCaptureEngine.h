#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>

#include "Capture/EncodedVideoFrame.h"
#include "Models/CaptureGeometry.h"
#include "Models/CaptureSource.h"
#include "Models/DeviceModels.h"
#include "Platform/PixelConversion.h"
#include "Support/Clock.h"
#include "Support/Error.h"
#include "Support/Scheduler.h"
#include "Support/SerialQueue.h"
#include "Support/ThreadSafety.h"
#include "Support/VideoPathProbe.h"

namespace zr {

class HardwareH264Encoder;

// The host's picture source for one session: captures the first display at the preset's
// size and frame rate and hands every picture on as an encoded frame, H.264 or (for peers
// that ask for it) JPEG at 15 frames per second. A frame goes out at every tick whether or
// not the screen changed, and the last picture is kept so a keyframe can be made on demand.
class ScreenCaptureEngine : public std::enable_shared_from_this<ScreenCaptureEngine> {
public:
    using FrameHandler = std::function<void(EncodedVideoFrame)>;
    using ErrorHandler = std::function<void(Error)>;
    // Runs once: the capture size, or the error that stopped the start.
    using StartCompletion = std::function<void(const std::optional<Error>& error, CaptureSize size)>;
    using Completion = std::function<void()>;
    // Whether the link has room for another ordinary frame, given the frames captured and
    // not yet handed on (see HostVideoSender::hasRoom). Called on the capture queue.
    using RoomCheck = std::function<bool(int framesInPipeline)>;
    // How soon a tick skipped for want of room on the link looks again.
    static constexpr Duration roomRetryInterval = std::chrono::milliseconds(4);

    // What the engine runs on. The capture source comes from the caller (the platform's
    // defaults, or a fake); without one a start fails. The clock and the scheduler left
    // empty are the system clock and the shared scheduler.
    struct Environment {
        CaptureSourceFactory sourceFactory;
        std::shared_ptr<Clock> clock;
        std::shared_ptr<Scheduler> scheduler;
    };

    // H.264 frames reach `onEncodedFrame` on the encode queue, JPEG frames and failures
    // (`onError`) on the capture queue; never under a lock of the engine.
    static std::shared_ptr<ScreenCaptureEngine> create(
        FrameHandler onEncodedFrame, ErrorHandler onError, Environment environment = {});
    ~ScreenCaptureEngine();
    ScreenCaptureEngine(const ScreenCaptureEngine&) = delete;
    ScreenCaptureEngine& operator=(const ScreenCaptureEngine&) = delete;

    // Opens the display and starts capturing; returns at once. Fails with
    // CaptureError::permissionDenied when the display cannot be reached or a test capture
    // fails (nothing changes then), and with CaptureError::noDisplayFound when it has no
    // display.
    void start(QualityPreset preset, bool jpegMode, StartCompletion completion);

    // Takes another preset: the new capture size, bit rate and frame rate, and a keyframe at
    // once. Before a start it only stores the preset. Failures go to the error handler.
    void updateQuality(QualityPreset preset, Completion completion = {});

    // Returns at once. The next H.264 picture is a keyframe; when a picture was captured
    // already, a frame is made from it straight away, so a static screen still answers.
    void requestKeyframe();

    // The next H.264 picture captured is a keyframe; nothing is made from the last picture,
    // which is older than the moment of the call (after the link stalled, say).
    void requestFreshKeyframe();

    // Asked before each H.264 capture: without room the tick is skipped, unless a keyframe is
    // owed, so that no encoded frame ever has to be dropped. Any thread.
    void setRoomCheck(RoomCheck check);

    // Stops capturing and drops the encoder and the last picture. Never fails; no frame
    // follows the completion.
    void stop(Completion completion = {});

    QualityPreset currentPreset() const;
    bool usesJPEG() const;
    CaptureSize captureSize() const; // 1280 by 720 until a start computes it
    const std::shared_ptr<SerialQueue>& captureQueue() const { return queue_; }
    // Where H.264 pictures are encoded and their frames handed on, one at a time, while the
    // capture queue takes and converts the next picture.
    const std::shared_ptr<SerialQueue>& encodeQueue() const { return encodeQueue_; }

private:
    ScreenCaptureEngine(FrameHandler onEncodedFrame, ErrorHandler onError, Environment environment);

    // Capture-queue work.
    void startNow(QualityPreset preset, bool jpegMode, const StartCompletion& completion);
    void updateQualityNow(QualityPreset preset);
    void stopNow();
    void scheduleTick(bool immediately);
    void scheduleTickAt(MonotonicTime at);
    void tick(std::uint64_t generation);
    // False when the tick was skipped for want of room on the link.
    bool captureAndEmit();
    void applySize(const DisplayDescription& display, QualityPreset preset, bool jpeg);
    void emitJpeg(const VideoImage& picture);
    std::int64_t presentationTimeMs() const;
    bool waitForEncoderSlot();
    bool roomToSend() const;
    void postEncode(std::shared_ptr<HardwareH264Encoder> encoder, std::shared_ptr<YuvPicture> picture, bool counted,
        videoprobe::TimePoint capturedAt);
    std::shared_ptr<YuvPicture> pictureBuffer(CaptureSize size);

    const FrameHandler onEncodedFrame_;
    const ErrorHandler onError_;
    const CaptureSourceFactory sourceFactory_;
    const std::shared_ptr<Clock> clock_;
    const std::shared_ptr<Scheduler> scheduler_;
    const std::shared_ptr<SerialQueue> queue_;
    const std::shared_ptr<SerialQueue> encodeQueue_;

    // Read on the capture queue and written by the operations: guarded.
    mutable Mutex lock_;
    std::shared_ptr<HardwareH264Encoder> encoder_ GUARDED_BY(lock_);
    bool useJPEGOutput_ GUARDED_BY(lock_) = false;
    QualityPreset currentPreset_ GUARDED_BY(lock_) = QualityPreset::auto_;
    CaptureSize size_ GUARDED_BY(lock_) = {1280, 720};
    std::shared_ptr<YuvPicture> lastPicture_ GUARDED_BY(lock_); // H.264 mode
    std::shared_ptr<const VideoImage> lastImage_ GUARDED_BY(lock_); // JPEG mode
    RoomCheck roomCheck_ GUARDED_BY(lock_);

    // Captured pictures handed to the encode queue and not yet picked up there: at most one
    // waits while another is being encoded.
    Mutex backlogMutex_;
    std::condition_variable backlogChanged_;
    int encodeBacklog_ GUARDED_BY(backlogMutex_) = 0;
    std::atomic<int> framesInPipeline_{0}; // handed to the encode queue, not yet out of the encoder
    std::atomic<std::uint64_t> streamGeneration_{0}; // bumped by stop: queued encodes lapse

    // Capture queue only.
    std::unique_ptr<CaptureSource> source_;
    BgrxToYuvConverter converter_;
    std::shared_ptr<YuvPicture> sparePicture_;
    std::shared_ptr<ScheduledTask> timer_;
    std::uint64_t tickGeneration_ = 0;
    bool running_ = false;
    MonotonicTime startTime_{};
    MonotonicTime nextTick_{};
    Duration tickInterval_{};
    // Failures said once until the step works again, not at every tick.
    bool displayLossLogged_ = false;
    bool conversionFailureLogged_ = false;
    bool jpegFailureLogged_ = false;
};

} // namespace zr
