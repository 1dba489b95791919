#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "Models/NetworkPathMonitor.h"

namespace zr::test {

// A network path that changes when the test says so. Like the real monitor, it reports on
// the queue given to start(): the path it has when started, then each path the test sets
// (even an equal one, to test what the receiver does with repeats), never after cancel().
class FakeNetworkPathMonitor final : public NetworkPathMonitor {
public:
    explicit FakeNetworkPathMonitor(NetworkPath initial = {}) : path_(std::move(initial)) { }

    void start(std::shared_ptr<TaskQueue> queue, UpdateHandler handler) override
    {
        std::lock_guard lock(state_->mutex);
        if (state_->started || state_->cancelled) {
            return;
        }
        state_->started = true;
        state_->queue = std::move(queue);
        state_->handler = std::move(handler);
        deliver(path_);
    }

    // No call starts after this returns; unlike the real monitor it does not wait for a call
    // already running on another thread.
    void cancel() override
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
        state_->handler = nullptr;
        // The queue belongs to its owner's pool, which may go before this monitor does.
        state_->queue = nullptr;
    }

    void setPath(NetworkPath path)
    {
        std::lock_guard lock(state_->mutex);
        path_ = std::move(path);
        if (state_->started && !state_->cancelled) {
            deliver(path_);
        }
    }

    bool isStarted() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->started && !state_->cancelled;
    }

    bool isCancelled() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->cancelled;
    }

private:
    struct State {
        std::mutex mutex;
        bool started = false;
        bool cancelled = false;
        std::shared_ptr<TaskQueue> queue;
        UpdateHandler handler;
    };

    // Under the state's lock.
    void deliver(const NetworkPath& path)
    {
        state_->queue->post([state = state_, path] {
            UpdateHandler handler;
            {
                std::lock_guard lock(state->mutex);
                if (state->cancelled) {
                    return;
                }
                handler = state->handler;
            }
            handler(path);
        });
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
    NetworkPath path_;
};

} // namespace zr::test
