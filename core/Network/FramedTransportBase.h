#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <utility>

#include "Network/SessionTransport.h"
#include "Support/TaskQueue.h"
#include "Support/ThreadSafety.h"

namespace zr {

// What every transport shares: the frame handler with frames held until one is set, the
// byte counters, and the close-once rule. Subclasses own the connection.
class FramedTransportBase : public SessionTransport, public std::enable_shared_from_this<FramedTransportBase> {
public:
    void setOnFrame(FrameHandler handler) override;
    FrameHandler onFrame() const override;
    void setOnClose(CloseHandler handler) override;
    CloseHandler onClose() const override;
    TransportStats stats() const override;
    void setOnStateChange(ConnectionStateHandler handler) override;
    void close(std::optional<Error> error = std::nullopt) final;
    void closeNow() override;
    bool isClosed() const override;

    // Room for four frames of the largest size.
    static constexpr std::uint64_t defaultSendBudget = 4 * (maxFrameBytes + 5);
    void setSendBudget(std::uint64_t bytes) override;
    std::uint64_t queuedSendBytes() const override;
    void setMaxIncomingFrameBytes(std::size_t bytes) override;

protected:
    // `queue` runs the hand-over of held frames; it should be where frames are delivered.
    explicit FramedTransportBase(std::shared_ptr<TaskQueue> queue);

    // Hands one received frame to the handler, or holds it. Call on the transport's queue.
    void deliverFrame(WireFrameKind kind, Bytes payload);

    // Tells the state handler, if any, outside the lock.
    void notifyState(ConnectionState state, const std::optional<Error>& error = std::nullopt);
    // The payload limit set by setMaxIncomingFrameBytes.
    std::size_t maxIncomingFrameBytes() const { return maxIncomingFrameBytes_.load(std::memory_order_relaxed); }

    // Counts a send unless closed. Returns false (counting nothing) when closed.
    bool countSendUnlessClosed(std::uint64_t frameBytes);
    void countReceived(std::uint64_t bytes);

    // Takes a frame's bytes from the send budget, or returns false (taking nothing) when they do
    // not fit; then the completion fails and the transport closes. Give the bytes back when the
    // frame has been written or has failed.
    bool takeSendBudget(std::uint64_t frameBytes, SendCompletion& completion);
    void returnSendBudget(std::uint64_t frameBytes);

    void completeLater(SendCompletion completion, Error error) override;

    // Tears the connection down; called once, by the first close, outside the lock.
    virtual void cancelConnection() = 0;

    mutable Mutex mutex_; // guards the fields marked so, here and in the subclass

private:
    struct HeldFrame {
        WireFrameKind kind{};
        Bytes payload;
    };

    void handOverHeldFrames();

    std::shared_ptr<TaskQueue> queue_;
    std::atomic<std::size_t> maxIncomingFrameBytes_{maxFrameBytes};
    bool closed_ GUARDED_BY(mutex_) = false;
    bool handOverPending_ GUARDED_BY(mutex_) = false;
    TransportStats stats_ GUARDED_BY(mutex_);
    std::uint64_t sendBudget_ GUARDED_BY(mutex_) = defaultSendBudget;
    std::uint64_t queuedSendBytes_ GUARDED_BY(mutex_) = 0;
    std::deque<HeldFrame> heldFrames_ GUARDED_BY(mutex_);
    FrameHandler frameHandler_ GUARDED_BY(mutex_);
    CloseHandler closeHandler_ GUARDED_BY(mutex_);
    ConnectionStateHandler stateHandler_ GUARDED_BY(mutex_);
};

} // namespace zr
