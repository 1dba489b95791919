#pragma once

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
    void close(std::optional<Error> error = std::nullopt) final;

    bool isClosed() const;

    // The most bytes of frames (headers included) that may wait to be written at once. A send
    // beyond it fails, and closes the transport with sendBudgetExceeded: a peer that stops
    // reading can make this side hold no more than that. Room for four frames of the largest size.
    static constexpr std::uint64_t defaultSendBudget = 4 * (maxFrameBytes + 5);
    // Any thread; applies to later sends.
    void setSendBudget(std::uint64_t bytes);
    // Bytes handed to send() and not yet written.
    std::uint64_t queuedSendBytes() const;

protected:
    // `queue` runs the hand-over of held frames; it should be where frames are delivered.
    explicit FramedTransportBase(std::shared_ptr<TaskQueue> queue);

    // Hands one received frame to the handler, or holds it. Call on the transport's queue.
    void deliverFrame(WireFrameKind kind, Bytes payload);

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
    bool closed_ GUARDED_BY(mutex_) = false;
    bool handOverPending_ GUARDED_BY(mutex_) = false;
    TransportStats stats_ GUARDED_BY(mutex_);
    std::uint64_t sendBudget_ GUARDED_BY(mutex_) = defaultSendBudget;
    std::uint64_t queuedSendBytes_ GUARDED_BY(mutex_) = 0;
    std::deque<HeldFrame> heldFrames_ GUARDED_BY(mutex_);
    FrameHandler frameHandler_ GUARDED_BY(mutex_);
    CloseHandler closeHandler_ GUARDED_BY(mutex_);
};

} // namespace zr
