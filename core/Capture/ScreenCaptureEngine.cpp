/*
 * Runs a timed capture loop on one serial queue: a tick grabs a picture and converts it, then
 * either encodes it as JPEG in place or posts it to a second queue for H.264. Start, quality
 * changes and stop are posted to the capture queue too, so the source, the timer and the tick
 * state need no lock; the encoder, size, preset and last pictures are also read from other threads
 * and sit under lock_. Two generation counters make late work lapse, one for timer ticks and one
 * for queued encodes. In H.264 mode the encoder's backlog and then the link are checked before the
 * grab.
 */
#include "Capture/ScreenCaptureEngine.h"

#include <cmath>
#include <utility>

#include "Capture/HardwareH264Encoder.h"
#include "Capture/JPEGFrameCodec.h"
#include "Capture/VideoThreads.h"
#include "Models/CaptureError.h"
#include "Platform/PixelConversion.h"
#include "Support/Log.h"

namespace zr {

namespace {

const Log screenCaptureEngineLog("capture");

constexpr std::int64_t jpegFramesPerSecond = 15;

// The picture at the capture size, as an owned copy: scaled when the display is larger.
std::shared_ptr<const VideoImage> ownedPicture(BgrxView source, CaptureSize size)
{
    auto image = std::make_shared<VideoImage>();
    return copyBgrx(source, size.width, size.height, *image) ? image : nullptr;
}

} // namespace

std::shared_ptr<ScreenCaptureEngine> ScreenCaptureEngine::create(
    FrameHandler onEncodedFrame, ErrorHandler onError, Environment environment)
{
    // The constructor is private and out of reach for std::make_shared, hence the plain new.
    return std::shared_ptr<ScreenCaptureEngine>(
        new ScreenCaptureEngine(std::move(onEncodedFrame), std::move(onError), std::move(environment)));
}

ScreenCaptureEngine::ScreenCaptureEngine(FrameHandler onEncodedFrame, ErrorHandler onError, Environment environment)
    : onEncodedFrame_(std::move(onEncodedFrame))
    , onError_(std::move(onError))
    , sourceFactory_(std::move(environment.sourceFactory))
    , clock_(environment.clock ? std::move(environment.clock) : SystemClock::shared())
    , scheduler_(environment.scheduler ? std::move(environment.scheduler) : AsioScheduler::shared())
    , queue_(SerialQueue::create("com.aldermoor.zrremote.capture", videoPool()))
    , encodeQueue_(SerialQueue::create("com.aldermoor.zrremote.capture.encode", videoPool()))
{
}

ScreenCaptureEngine::~ScreenCaptureEngine()
{
    // The timer's callback holds a weak reference, so a pending tick does not keep the engine
    // alive and may outlast it; cancelling spares the idle wake-up.
    if (timer_) {
        timer_->cancel();
    }
}

void ScreenCaptureEngine::start(QualityPreset preset, bool jpegMode, StartCompletion completion)
{
    queue_->post([self = shared_from_this(), preset, jpegMode, completion = std::move(completion)] {
        self->startNow(preset, jpegMode, completion);
    });
}

void ScreenCaptureEngine::startNow(QualityPreset preset, bool jpegMode, const StartCompletion& completion)
{
    const auto finish = [&](const std::optional<Error>& error, CaptureSize size) {
        if (completion) {
            completion(error, size);
        }
    };
    // A start while running first releases the old timer, encoder and source. If a later step then
    // fails, the engine stays stopped.
    if (running_) {
        stopNow();
    }
    // Access check: the display answers and one picture can be taken.
    std::unique_ptr<CaptureSource> source;
    try {
        if (sourceFactory_) {
            source = sourceFactory_();
        }
    } catch (const CaptureError& error) {
        screenCaptureEngineLog.warning("capture not started: ", error.what());
        return finish(error, {});
    }
    if (!source) {
        screenCaptureEngineLog.warning("capture not started: no capture source");
        return finish(CaptureError::permissionDenied(), {});
    }
    // The test picture itself is discarded. A timeout counts as a failure here, while in
    // captureAndEmit() it just means that the screen did not change.
    BgrxView probe;
    if (const CaptureStatus status = source->grab(probe); status != CaptureStatus::ok) {
        screenCaptureEngineLog.warning("capture not started: the test capture failed",
            status == CaptureStatus::error         ? ": " + source->lastError()
                : status == CaptureStatus::timeout ? std::string(" (no picture came)")
                                                   : std::string(" (the display changed under it)"));
        return finish(CaptureError::permissionDenied(), {});
    }
    {
        // Stored before the display is asked for, so currentPreset() and usesJPEG() give the new
        // values even if the start then ends in noDisplayFound.
        MutexLock lock(lock_);
        currentPreset_ = preset;
        useJPEGOutput_ = jpegMode;
    }
    const auto display = source->display();
    if (!display) {
        screenCaptureEngineLog.warning("capture not started: no display to capture");
        return finish(CaptureError::noDisplayFound(), {});
    }
    applySize(*display, preset, jpegMode);
    source_ = std::move(source);
    running_ = true;
    startTime_ = clock_->monotonicNow();
    const QualityPresetParameters parameters = zr::parameters(preset);
    // The interval is one second divided by the frame rate; JPEG mode at 15 frames gives about
    // 66.7 ms whatever the preset's own rate is.
    tickInterval_ = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
        1.0 / static_cast<double>(jpegMode ? jpegFramesPerSecond : parameters.targetFPS)));
    // The first tick is due at once but runs on this same serial queue, so the completion below is
    // called before the first frame is captured.
    scheduleTick(true);
    finish(std::nullopt, captureSize());
}

// Computes the capture size and, in H.264 mode, makes the encoder match it (the encoder
// rebuilds only when something changed).
void ScreenCaptureEngine::applySize(const DisplayDescription& display, QualityPreset preset, bool jpeg)
{
    const CaptureSize size = captureDimensions(display, preset);
    std::shared_ptr<HardwareH264Encoder> encoder;
    std::shared_ptr<HardwareH264Encoder> dropped; // let go after the lock: closing a codec is slow
    {
        MutexLock lock(lock_);
        if (size_ != size) {
            lastPicture_.reset(); // a keyframe on demand must not come from a picture of the old size
            lastImage_.reset();
        }
        size_ = size;
        if (jpeg) {
            // The early return still unlocks first: the lock belongs to the inner block, while
            // `dropped` was declared outside it and is destroyed later.
            dropped = std::move(encoder_);
            return;
        }
        if (!encoder_) {
            encoder_ = HardwareH264Encoder::create(onEncodedFrame_, clock_);
        }
        encoder = encoder_;
    }
    // Called through a local reference with lock_ released, so threads asking for the preset or
    // size do not wait for an encoder rebuild.
    encoder->configure(size.width, size.height, targetBitrateBps(preset), targetFPS(preset));
}

void ScreenCaptureEngine::scheduleTick(bool immediately)
{
    // Keep the cadence, but never queue up ticks a slow picture has made us miss.
    scheduleTickAt(immediately ? clock_->monotonicNow() : nextTick_ + tickInterval_);
}

// A time already past is moved up to now. With an interval of 33 ms, a tick due at 100 but handled
// at 150 asks for 133 and gets 150, so missed ticks are not made up in a burst.
void ScreenCaptureEngine::scheduleTickAt(MonotonicTime at)
{
    const MonotonicTime now = clock_->monotonicNow();
    nextTick_ = std::max(at, now);
    if (timer_) {
        timer_->cancel();
    }
    // Each scheduling takes a new number, which leaves one valid timer at most. A callback already
    // queued when its timer was cancelled carries an older number, and tick() ignores it.
    const std::uint64_t generation = ++tickGeneration_;
    timer_ = scheduler_->schedule(nextTick_ - now, queue_, [weak = weak_from_this(), generation] {
        if (const auto self = weak.lock()) {
            self->tick(generation);
        }
    });
}

void ScreenCaptureEngine::tick(std::uint64_t generation)
{
    if (!running_ || generation != tickGeneration_) {
        return;
    }
    // Scheduled before the capture, so the time the capture takes is not added to the interval,
    // and a source error in captureAndEmit() can still cancel the next tick.
    scheduleTick(false);
    // A skip for want of room replaces the tick just scheduled with the earlier of two times: a
    // tick due in 20 ms moves up to 4 ms from now, one due in 2 ms stays where it is.
    if (!captureAndEmit()) {
        // The link is behind. Look again shortly instead of a whole interval later: the
        // picture then goes as soon as there is room, and the cadence restarts from it (still
        // one picture an interval at most), rather than the link idling until the next tick.
        scheduleTickAt(std::min(nextTick_, clock_->monotonicNow() + roomRetryInterval));
    }
}

bool ScreenCaptureEngine::captureAndEmit()
{
    // JPEG needs neither check for a backlog of its own, as it is encoded right here. For H.264
    // the room is checked after the wait for the encoder, so the answer is fresh when the grab
    // begins.
    if (!usesJPEG()) {
        if (!waitForEncoderSlot()) {
            return true; // the encoder is a picture behind: skip this tick rather than queue up delay
        }
        if (!roomToSend()) {
            return false; // the link is behind: skip the tick, as a frame once made is never dropped
        }
    }
    BgrxView picture;
    videoprobe::StepTimer grabbing(videoprobe::Step::capture);
    // Taken before the grab, so a delay measured from this moment includes the grab itself.
    const videoprobe::TimePoint capturedAt = videoprobe::now();
    const CaptureStatus status = source_->grab(picture);
    grabbing.stop();
    switch (status) {
    case CaptureStatus::ok:
        break;
    case CaptureStatus::timeout: {
        // Nothing new: the last picture goes out again, as the screen still shows it.
        std::shared_ptr<YuvPicture> last;
        std::shared_ptr<const VideoImage> lastImage;
        std::shared_ptr<HardwareH264Encoder> encoder;
        {
            MutexLock lock(lock_);
            last = lastPicture_;
            lastImage = lastImage_;
            encoder = encoder_;
        }
        if (lastImage && usesJPEG()) {
            emitJpeg(*lastImage);
        } else if (last && encoder) {
            // Not counted as backlog, so the next capture does not wait for this repeat to be
            // picked up.
            postEncode(encoder, last, false, capturedAt);
        }
        return true;
    }
    case CaptureStatus::reinit:
        // The display may have come back at another size, so the size and encoder are refitted now
        // and the picture waits for the next tick. With no display the ticks go on and ask again;
        // std::exchange returns the flag's old value, so the loss is logged once until the display
        // returns.
        if (const auto display = source_->display()) {
            displayLossLogged_ = false;
            applySize(*display, currentPreset(), usesJPEG());
        } else if (!std::exchange(displayLossLogged_, true)) {
            screenCaptureEngineLog.warning("the display is gone; capture waits for it to come back");
        }
        return true;
    case CaptureStatus::error: {
        screenCaptureEngineLog.warning("capture stopped: ", source_->lastError());
        // Only the ticking ends here. The encoder and last picture stay until stop(), and the
        // source until stop() or a later start that replaces it.
        running_ = false;
        if (timer_) {
            timer_->cancel();
        }
        if (onError_) {
            onError_(CaptureError::streamFailed(source_->lastError()));
        }
        return true;
    }
    }

    const CaptureSize size = captureSize();
    if (usesJPEG()) {
        if (auto image = ownedPicture(picture, size)) {
            conversionFailureLogged_ = false;
            {
                MutexLock lock(lock_);
                lastImage_ = image;
            }
            emitJpeg(*image);
        } else if (!std::exchange(conversionFailureLogged_, true)) {
            screenCaptureEngineLog.warning("could not scale a ", picture.width, "x", picture.height, " picture to ",
                size.width, "x", size.height, "; such pictures are skipped");
        }
        return true;
    }
    std::shared_ptr<YuvPicture> converted = pictureBuffer(size);
    videoprobe::StepTimer converting(videoprobe::Step::convert);
    const bool convertedOk = converted && converter_.convert(picture, *converted);
    converting.stop();
    // A missing buffer and a failed conversion are treated alike. lastPicture_ is left alone, so a
    // later timeout or keyframe request can still send the last good picture.
    if (!convertedOk) {
        if (!std::exchange(conversionFailureLogged_, true)) {
            screenCaptureEngineLog.warning("could not convert a ", picture.width, "x", picture.height, " picture to ",
                size.width, "x", size.height, " YUV; such pictures are skipped");
        }
        return true;
    }
    conversionFailureLogged_ = false;
    std::shared_ptr<HardwareH264Encoder> encoder;
    std::shared_ptr<YuvPicture> previous;
    {
        MutexLock lock(lock_);
        // From here lastPicture_ and the encode task share this buffer, so it must not be written
        // to while either holds it.
        previous = std::exchange(lastPicture_, converted);
        encoder = encoder_;
    }
    if (encoder) {
        postEncode(encoder, converted, true, capturedAt);
    }
    // The replaced picture is reused for the next capture unless a keyframe re-encode holds it.
    if (previous && previous.use_count() == 1) {
        // A count of 1 means that no queued encode still reads the buffer. It cannot rise again
        // behind our back, since new references are taken from lastPicture_ on this queue and it
        // now holds another picture.
        sparePicture_ = std::move(previous);
    }
    return true;
}

std::shared_ptr<YuvPicture> ScreenCaptureEngine::pictureBuffer(CaptureSize size)
{
    // The spare is taken out whether it fits or not, so a buffer of an old size is freed here
    // instead of being kept.
    auto spare = std::move(sparePicture_);
    if (spare && spare->width() == size.width && spare->height() == size.height) {
        return spare;
    }
    return YuvPicture::allocateI420(size.width, size.height);
}

void ScreenCaptureEngine::emitJpeg(const VideoImage& picture)
{
    auto jpeg = JPEGFrameCodec::encode(picture.view(), jpegQuality(currentPreset()));
    if (!jpeg) {
        if (!std::exchange(jpegFailureLogged_, true)) {
            screenCaptureEngineLog.warning(
                "could not encode a ", picture.width, "x", picture.height, " picture as JPEG; it is skipped");
        }
        return;
    }
    jpegFailureLogged_ = false;
    if (!onEncodedFrame_) {
        return;
    }
    // A JPEG stands alone, so it is marked as a keyframe. Its timestamp is milliseconds since
    // 1970, whereas the time given to the H.264 encoder counts from startTime_.
    onEncodedFrame_(EncodedVideoFrame{
        .codec = VideoCodecType::jpeg,
        .isKeyframe = true,
        .width = picture.width,
        .height = picture.height,
        .timestampMs = millisecondsSince1970(*clock_),
        .payload = std::move(*jpeg),
    });
}

std::int64_t ScreenCaptureEngine::presentationTimeMs() const
{
    // Whole milliseconds, cut off and not rounded: 33.9 ms gives 33. The count begins again at
    // each successful start.
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->monotonicNow() - startTime_).count();
}

// Blocks the capture queue for at most one tick interval until the encode queue has picked up the
// waiting picture. The backlog falls when an encode begins, not when it ends, so one picture can
// be encoding while the next is captured. The deadline uses steady_clock because the wait passes
// in real time, which a clock supplied by the caller need not follow.
bool ScreenCaptureEngine::waitForEncoderSlot()
{
    const auto deadline = std::chrono::steady_clock::now() + tickInterval_;
    MutexLock lock(backlogMutex_);
    // The loop absorbs spurious wake-ups, and the fixed deadline keeps them from prolonging the
    // wait.
    while (encodeBacklog_ != 0) {
        if (backlogChanged_.wait_until(lock.native(), deadline) == std::cv_status::timeout) {
            // The backlog may have cleared just as the wait timed out, so it is read once more
            // before the tick is given up.
            return encodeBacklog_ == 0;
        }
    }
    return true;
}

bool ScreenCaptureEngine::roomToSend() const
{
    RoomCheck check;
    std::shared_ptr<HardwareH264Encoder> encoder;
    {
        MutexLock lock(lock_);
        check = roomCheck_;
        encoder = encoder_;
    }
    // The check runs on a copy with lock_ released, so it may call back into the engine, to
    // currentPreset() for example, without deadlock.
    return !check || check(framesInPipeline_.load()) || (encoder && encoder->keyframeOwed());
}

void ScreenCaptureEngine::setRoomCheck(RoomCheck check)
{
    MutexLock lock(lock_);
    roomCheck_ = std::move(check);
}

// Two counts follow a picture: encodeBacklog_ falls when its task starts, framesInPipeline_ once
// encode() has returned. With one new picture encoding and another waiting, the backlog is 1 and
// the pipeline holds 2. The presentation time and stream generation are read here, on the capture
// queue, not when the task runs.
void ScreenCaptureEngine::postEncode(std::shared_ptr<HardwareH264Encoder> encoder, std::shared_ptr<YuvPicture> picture,
    bool counted, videoprobe::TimePoint capturedAt)
{
    if (counted) {
        MutexLock lock(backlogMutex_);
        ++encodeBacklog_;
    }
    ++framesInPipeline_;
    // The presentation time is the capture time, on the one monotonic clock.
    encodeQueue_->post([self = shared_from_this(), encoder = std::move(encoder), picture = std::move(picture),
                           pts = presentationTimeMs(), generation = streamGeneration_.load(), counted, capturedAt] {
        if (counted) {
            {
                MutexLock lock(self->backlogMutex_);
                --self->encodeBacklog_;
            }
            self->backlogChanged_.notify_all();
        }
        // After a stop the numbers differ and the picture is not encoded. Both counts are still
        // brought down, or a later start would find a backlog that never clears.
        if (generation == self->streamGeneration_) {
            const videoprobe::CaptureScope frameCapturedAt(capturedAt);
            encoder->encode(*picture, pts);
        }
        --self->framesInPipeline_; // after the hand-over, which counts it in flight
    });
}

void ScreenCaptureEngine::updateQuality(QualityPreset preset, Completion completion)
{
    queue_->post([self = shared_from_this(), preset, completion = std::move(completion)] {
        self->updateQualityNow(preset);
        if (completion) {
            completion();
        }
    });
}

void ScreenCaptureEngine::updateQualityNow(QualityPreset preset)
{
    {
        MutexLock lock(lock_);
        currentPreset_ = preset;
    }
    if (!running_) {
        return; // a later start takes its own preset
    }
    const auto display = source_->display();
    // The preset is stored already; the size and bit rate follow from it when the source next
    // reports reinit with a display.
    if (!display) {
        return;
    }
    const bool jpeg = usesJPEG();
    applySize(*display, preset, jpeg);
    const auto fps = jpeg ? jpegFramesPerSecond : targetFPS(preset);
    tickInterval_ = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / static_cast<double>(fps)));
    std::shared_ptr<HardwareH264Encoder> encoder;
    {
        MutexLock lock(lock_);
        encoder = encoder_;
    }
    // Null in JPEG mode, where applySize() has let the encoder go.
    if (encoder) {
        encoder->requestKeyframe();
    }
    // The keyframe at the new settings goes out now, from a fresh picture; the cadence
    // restarts from it.
    nextTick_ = clock_->monotonicNow();
    // nextTick_ was just set to now, so this replaces the pending tick with one a full interval
    // after the capture below.
    scheduleTick(false);
    captureAndEmit();
}

void ScreenCaptureEngine::requestKeyframe()
{
    std::shared_ptr<HardwareH264Encoder> encoder;
    bool hasPicture = false;
    {
        MutexLock lock(lock_);
        encoder = encoder_;
        // A first look that spares an idle task when there is nothing to send; the task below
        // looks again for itself.
        hasPicture = lastPicture_ != nullptr || lastImage_ != nullptr;
    }
    if (encoder) {
        encoder->requestKeyframe();
    }
    if (!hasPicture) {
        return;
    }
    queue_->post([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        std::shared_ptr<YuvPicture> picture;
        std::shared_ptr<const VideoImage> image;
        std::shared_ptr<HardwareH264Encoder> current;
        bool jpeg = false;
        {
            // Read afresh, because a stop may have cleared the pictures since the call, or a new
            // start may have changed the mode and the encoder.
            MutexLock lock(self->lock_);
            picture = self->lastPicture_;
            image = self->lastImage_;
            current = self->encoder_;
            jpeg = self->useJPEGOutput_;
        }
        if (jpeg && image) {
            self->emitJpeg(*image);
        } else if (!jpeg && picture && current) {
            self->postEncode(current, picture, false, videoprobe::now());
        }
    });
}

void ScreenCaptureEngine::requestFreshKeyframe()
{
    std::shared_ptr<HardwareH264Encoder> encoder;
    {
        MutexLock lock(lock_);
        encoder = encoder_;
    }
    // Without an encoder, as in JPEG mode or after a stop, the call does nothing.
    if (encoder) {
        encoder->requestKeyframe();
    }
}

void ScreenCaptureEngine::stop(Completion completion)
{
    queue_->post([self = shared_from_this(), completion = std::move(completion)] {
        self->stopNow();
        // Through the encode queue, so that every picture still there has lapsed first.
        self->encodeQueue_->post([completion] {
            if (completion) {
                completion();
            }
        });
    });
}

void ScreenCaptureEngine::stopNow()
{
    // Encodes still waiting lapse from here on. One already running finishes, and the completion
    // of stop() queues up behind it.
    ++streamGeneration_;
    running_ = false;
    // Clearing running_ is not enough: a start could set it again before an already queued tick
    // runs, and that old tick must not join the new cadence.
    ++tickGeneration_;
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    std::shared_ptr<HardwareH264Encoder> encoder;
    {
        MutexLock lock(lock_);
        lastPicture_.reset();
        lastImage_.reset();
        // Moved out under the lock and invalidated after it. A queued encode holds its own
        // reference, so the encoder object outlives this function if a task still needs it.
        encoder = std::move(encoder_);
    }
    if (encoder) {
        encoder->invalidate();
    }
    source_.reset();
    sparePicture_.reset();
}

QualityPreset ScreenCaptureEngine::currentPreset() const
{
    // The value is a snapshot: an updateQuality() still waiting on the capture queue does not show
    // in it yet.
    MutexLock lock(lock_);
    return currentPreset_;
}

bool ScreenCaptureEngine::usesJPEG() const
{
    MutexLock lock(lock_);
    return useJPEGOutput_;
}

CaptureSize ScreenCaptureEngine::captureSize() const
{
    MutexLock lock(lock_);
    return size_;
}

} // namespace zr
