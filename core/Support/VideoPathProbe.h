#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zr::videoprobe {

// Timing points along the video path, read by the end-to-end benchmark. Nothing is measured
// unless a sink is installed; each point then costs one relaxed atomic load and a branch.

enum class Step : std::uint8_t {
    capture, // grabbing the screen
    convert, // BGRX to YUV on the host
    encode,
    seal,
    send, // handing the sealed frame to the transport until it is written
    open,
    decode,
    decodeConvert, // the decoded picture to BGRA on the controller
};
inline constexpr int stepCount = 8;

using TimePoint = std::chrono::steady_clock::time_point;

class Sink {
public:
    virtual ~Sink() = default;
    // Called from the thread that did the step; must be thread-safe.
    virtual void step(Step step, TimePoint begin, TimePoint end) = 0;
    // Host: the video frame sent with this sequence number was captured at `captured`.
    virtual void frameSent(std::uint32_t sequence, TimePoint captured) = 0;
    // Controller: the picture of the frame with this sequence number is decoded.
    virtual void frameDecoded(std::uint32_t sequence, TimePoint decoded) = 0;
    // Controller: an H.264 frame failed to decode.
    virtual void decodeFailed() { }
    // Controller: a decoded picture is damaged (a reference was missing, errors were concealed).
    virtual void pictureDamaged() { }
};

namespace detail {
inline std::atomic<Sink*> sink{nullptr};
// Nanoseconds since the clock's epoch: a plain number, so the thread-local needs no constructor.
inline thread_local std::int64_t captureTime = 0;
} // namespace detail

// The sink must outlive every video path that may still report to it; nullptr removes it.
inline void install(Sink* sink)
{
    detail::sink.store(sink, std::memory_order_release);
}

inline Sink* installed()
{
    return detail::sink.load(std::memory_order_relaxed);
}

inline TimePoint now()
{
    return installed() != nullptr ? std::chrono::steady_clock::now() : TimePoint{};
}

// Times one step from its construction to its destruction (or to stop()).
class StepTimer {
public:
    explicit StepTimer(Step step) : step_(step), begin_(now()) { }
    ~StepTimer() { stop(); }
    StepTimer(const StepTimer&) = delete;
    StepTimer& operator=(const StepTimer&) = delete;

    void stop()
    {
        if (auto* sink = installed(); sink != nullptr && begin_ != TimePoint{}) {
            sink->step(step_, begin_, std::chrono::steady_clock::now());
        }
        begin_ = {};
    }

private:
    Step step_;
    TimePoint begin_;
};

// While it lives, the frame being encoded and sent on this thread was captured at `captured`.
class CaptureScope {
public:
    explicit CaptureScope(TimePoint captured) : previous_(detail::captureTime)
    {
        detail::captureTime = std::chrono::duration_cast<std::chrono::nanoseconds>(captured.time_since_epoch()).count();
    }
    ~CaptureScope() { detail::captureTime = previous_; }
    CaptureScope(const CaptureScope&) = delete;
    CaptureScope& operator=(const CaptureScope&) = delete;

    static TimePoint current()
    {
        return TimePoint(
            std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(detail::captureTime)));
    }

private:
    std::int64_t previous_;
};

} // namespace zr::videoprobe
