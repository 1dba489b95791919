#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Network/SessionTransport.h"

namespace zr::test {

// A SessionTransport in memory: it keeps what is sent, lets the test hand frames and state
// changes to the handlers, and remembers what its owner asked of it (start, limits, closes).
// Send completions wait until completeSends(), as a real transport's never run inside send().
class FakeTransport final : public SessionTransport {
public:
    struct Sent {
        WireFrameKind kind{};
        Bytes payload;
    };

    // SessionTransport.
    void setOnStateChange(ConnectionStateHandler handler) override { set(stateHandler_, std::move(handler)); }
    void start() override
    {
        std::lock_guard lock(mutex_);
        ++starts_;
    }
    void setOnFrame(FrameHandler handler) override { set(frameHandler_, std::move(handler)); }
    FrameHandler onFrame() const override { return get(frameHandler_); }
    void setOnClose(CloseHandler handler) override { set(closeHandler_, std::move(handler)); }
    CloseHandler onClose() const override { return get(closeHandler_); }
    TransportStats stats() const override { return {}; }
    void setMaxIncomingFrameBytes(std::size_t bytes) override { set(maxIncoming_, std::optional<std::size_t>(bytes)); }
    void setSendBudget(std::uint64_t bytes) override { set(sendBudget_, std::optional<std::uint64_t>(bytes)); }
    std::uint64_t queuedSendBytes() const override { return get(queued_); }
    void send(WireFrameKind kind, Bytes payload, SendCompletion completion = nullptr) override
    {
        std::lock_guard lock(mutex_);
        sent_.push_back({kind, std::move(payload)});
        completions_.push_back(std::move(completion));
    }
    void close(std::optional<Error> error = std::nullopt) override
    {
        CloseHandler handler;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return;
            }
            closed_ = true;
            handler = closeHandler_;
        }
        if (handler) {
            handler(error);
        }
    }
    void closeNow() override
    {
        set(closedNow_, true);
        close();
    }
    bool isClosed() const override { return get(closed_); }

    // The test's side.
    void deliver(WireFrameKind kind, Bytes payload)
    {
        if (auto handler = onFrame()) {
            handler(kind, std::move(payload));
        }
    }
    void reportState(ConnectionState state, const std::optional<Error>& error = std::nullopt)
    {
        if (auto handler = get(stateHandler_)) {
            handler(state, error);
        }
    }
    // What waits unwritten, as queuedSendBytes() reports it.
    void setQueuedSendBytes(std::uint64_t bytes) { set(queued_, bytes); }
    // Runs the completions of every send so far, as if each frame was written.
    void completeSends()
    {
        std::deque<SendCompletion> completions;
        {
            std::lock_guard lock(mutex_);
            completions = std::exchange(completions_, {});
        }
        for (auto& completion : completions) {
            if (completion) {
                completion(std::nullopt);
            }
        }
    }

    std::vector<Sent> sent() const { return get(sent_); }
    std::vector<Sent> sentOf(WireFrameKind kind) const
    {
        std::vector<Sent> found;
        for (auto& frame : sent()) {
            if (frame.kind == kind) {
                found.push_back(std::move(frame));
            }
        }
        return found;
    }
    int starts() const { return get(starts_); }
    bool closedNow() const { return get(closedNow_); }
    std::optional<std::size_t> maxIncomingFrameBytes() const { return get(maxIncoming_); }
    std::optional<std::uint64_t> sendBudget() const { return get(sendBudget_); }
    bool hasFrameHandler() const { return get(frameHandler_) != nullptr; }

protected:
    void completeLater(SendCompletion completion, Error error) override
    {
        // Kept with the sends' completions, so it runs later too; the error is dropped (no test
        // here encodes a value that fails).
        (void)error;
        std::lock_guard lock(mutex_);
        completions_.push_back(std::move(completion));
    }

private:
    template <class T, class U> void set(T& field, U value)
    {
        std::lock_guard lock(mutex_);
        field = std::move(value);
    }
    template <class T> T get(const T& field) const
    {
        std::lock_guard lock(mutex_);
        return field;
    }

    mutable std::mutex mutex_;
    ConnectionStateHandler stateHandler_;
    FrameHandler frameHandler_;
    CloseHandler closeHandler_;
    std::vector<Sent> sent_;
    std::deque<SendCompletion> completions_;
    std::optional<std::size_t> maxIncoming_;
    std::optional<std::uint64_t> sendBudget_;
    std::uint64_t queued_ = 0;
    int starts_ = 0;
    bool closed_ = false;
    bool closedNow_ = false;
};

} // namespace zr::test
