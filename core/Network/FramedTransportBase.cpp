/*
 * Keeps the state a framed connection shares whatever carries its bytes: handlers, frames waiting
 * for a handler, byte counters, the send budget and the closed flag. A received frame goes to the
 * frame handler, or waits in heldFrames_ until a task on queue_ hands it over. Handlers are copied
 * under mutex_ and called after it is released, so they can call back into the transport. Senders
 * take budget before a frame waits to be written and give it back afterwards; a frame that does
 * not fit leads to close().
 */
#include "Network/FramedTransportBase.h"

#include <algorithm>

#include "Network/TransportError.h"

namespace zr {

FramedTransportBase::FramedTransportBase(std::shared_ptr<TaskQueue> queue) : queue_(std::move(queue))
{
}

void FramedTransportBase::setOnFrame(FrameHandler handler)
{
    MutexLock lock(mutex_);
    frameHandler_ = std::move(handler);
    // A second handler set before the posted task has run posts nothing more, as that task uses
    // whichever handler is current when it runs.
    if (frameHandler_ && !heldFrames_.empty() && !handOverPending_) {
        // Frames arriving until the hand-over has run are held too, so they stay behind
        // the ones held now.
        handOverPending_ = true;
        queue_->post([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->handOverHeldFrames();
            }
        });
    }
}

FrameHandler FramedTransportBase::onFrame() const
{
    MutexLock lock(mutex_);
    return frameHandler_;
}

void FramedTransportBase::setOnClose(CloseHandler handler)
{
    MutexLock lock(mutex_);
    closeHandler_ = std::move(handler);
}

CloseHandler FramedTransportBase::onClose() const
{
    MutexLock lock(mutex_);
    return closeHandler_;
}

TransportStats FramedTransportBase::stats() const
{
    MutexLock lock(mutex_);
    return stats_;
}

void FramedTransportBase::setOnStateChange(ConnectionStateHandler handler)
{
    MutexLock lock(mutex_);
    stateHandler_ = std::move(handler);
}

void FramedTransportBase::notifyState(ConnectionState state, const std::optional<Error>& error)
{
    ConnectionStateHandler handler;
    {
        MutexLock lock(mutex_);
        handler = stateHandler_;
    }
    if (handler) {
        handler(state, error);
    }
}

void FramedTransportBase::setMaxIncomingFrameBytes(std::size_t bytes)
{
    // A limit above maxFrameBytes is lowered to it. Relaxed order is enough because no other data
    // is published through this value.
    maxIncomingFrameBytes_.store(std::min(bytes, maxFrameBytes), std::memory_order_relaxed);
}

void FramedTransportBase::closeNow()
{
    close();
}

bool FramedTransportBase::isClosed() const
{
    MutexLock lock(mutex_);
    return closed_;
}

void FramedTransportBase::close(std::optional<Error> error)
{
    CloseHandler handler;
    {
        MutexLock lock(mutex_);
        if (closed_) {
            return;
        }
        // Tested and set under one lock, so of several closes at once the first alone goes on, and
        // the errors of the others are dropped. A close handler set after this point is not
        // called.
        closed_ = true;
        handler = closeHandler_;
    }
    cancelConnection();
    if (handler) {
        handler(error);
    }
}

void FramedTransportBase::deliverFrame(WireFrameKind kind, Bytes payload)
{
    FrameHandler handler;
    {
        MutexLock lock(mutex_);
        // With frames A and B held and a handler just set, a frame C that arrives before the
        // hand-over has run is held too, and the handler sees A, B, C.
        if (!frameHandler_ || handOverPending_) {
            heldFrames_.push_back({kind, std::move(payload)});
            return;
        }
        handler = frameHandler_;
    }
    handler(kind, std::move(payload));
}

void FramedTransportBase::handOverHeldFrames()
{
    // One frame at a time, so a handler that replaces or removes itself takes effect at once.
    for (;;) {
        FrameHandler handler;
        HeldFrame frame;
        {
            MutexLock lock(mutex_);
            // The flag is cleared under the lock that found nothing to do, so the next frame goes
            // straight to the handler. If the handler was removed, the remaining frames wait until
            // setOnFrame posts a new hand-over.
            if (!frameHandler_ || heldFrames_.empty()) {
                handOverPending_ = false;
                return;
            }
            handler = frameHandler_;
            frame = std::move(heldFrames_.front());
            heldFrames_.pop_front();
        }
        handler(frame.kind, std::move(frame.payload));
    }
}

bool FramedTransportBase::countSendUnlessClosed(std::uint64_t frameBytes)
{
    MutexLock lock(mutex_);
    // Sharing the lock with close() means that no bytes are counted once closed_ is set.
    if (closed_) {
        return false;
    }
    stats_.sent += frameBytes;
    return true;
}

void FramedTransportBase::completeLater(SendCompletion completion, Error error)
{
    if (completion) {
        queue_->post([completion = std::move(completion), error = std::move(error)] { completion(error); });
    }
}

void FramedTransportBase::setSendBudget(std::uint64_t bytes)
{
    MutexLock lock(mutex_);
    sendBudget_ = bytes;
}

std::uint64_t FramedTransportBase::queuedSendBytes() const
{
    MutexLock lock(mutex_);
    return queuedSendBytes_;
}

bool FramedTransportBase::takeSendBudget(std::uint64_t frameBytes, SendCompletion& completion)
{
    std::uint64_t queued = 0;
    {
        MutexLock lock(mutex_);
        // Filling the budget exactly is allowed: with a budget of 120 and 100 bytes queued, a
        // frame of 20 fits, while one of 21 is refused and reported as 121.
        if (queuedSendBytes_ + frameBytes <= sendBudget_) {
            queuedSendBytes_ += frameBytes;
            return true;
        }
        queued = queuedSendBytes_;
    }
    const auto error = TransportError::sendBudgetExceeded(static_cast<std::int64_t>(queued + frameBytes));
    completeLater(std::move(completion), error);
    // Later, on the queue: the sender may hold its own locks, which the close handler may need.
    queue_->post([weak = weak_from_this(), error] {
        if (auto self = weak.lock()) {
            self->close(error);
        }
    });
    return false;
}

void FramedTransportBase::returnSendBudget(std::uint64_t frameBytes)
{
    MutexLock lock(mutex_);
    // Clamped, so that returning more than is queued leaves 0 instead of wrapping the unsigned
    // counter.
    queuedSendBytes_ -= std::min(queuedSendBytes_, frameBytes);
}

void FramedTransportBase::countReceived(std::uint64_t bytes)
{
    MutexLock lock(mutex_);
    stats_.received += bytes;
}

} // namespace zr
