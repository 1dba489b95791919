#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "Network/SessionTransport.h"
#include "Support/TaskQueue.h"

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

protected:
    // `queue` runs the hand-over of held frames; it should be where frames are delivered.
    explicit FramedTransportBase(std::shared_ptr<TaskQueue> queue);

    // Hands one received frame to the handler, or holds it. Call on the transport's queue.
    void deliverFrame(WireFrameKind kind, Bytes payload);

    // Counts a send unless closed. Returns false (counting nothing) when closed.
    bool countSendUnlessClosed(std::uint64_t frameBytes);
    void countReceived(std::uint64_t bytes);

    void completeLater(SendCompletion completion, Error error) override;

    // Tears the connection down; called once, by the first close, outside the lock.
    virtual void cancelConnection() = 0;

    const std::shared_ptr<TaskQueue>& taskQueue() const { return queue_; }

    mutable std::mutex mutex_; // guards everything below and the subclass's handler fields

private:
    struct HeldFrame {
        WireFrameKind kind{};
        Bytes payload;
    };

    void handOverHeldFrames();

    std::shared_ptr<TaskQueue> queue_;
    bool closed_ = false;
    bool handOverPending_ = false;
    TransportStats stats_;
    std::deque<HeldFrame> heldFrames_;
    FrameHandler frameHandler_;
    CloseHandler closeHandler_;
};

} // namespace zr
