#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace zr::test {

// How long a test waits for something that happens on another thread before it fails.
// Generous: it bounds a failing test, it never paces a passing one.
inline constexpr std::chrono::seconds eventTimeout{20};

// A thread-safe FIFO that tests wait on; events from handlers are pushed, the test pops.
template <class T> class EventQueue {
public:
    void push(T value)
    {
        // Notified under the lock, so a test that pops the last event may destroy the queue
        // at once: the pusher no longer touches it.
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(value));
        changed_.notify_all();
    }

    // The oldest event, or nothing when none arrives within the timeout.
    std::optional<T> pop(std::chrono::milliseconds timeout = eventTimeout)
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [this] { return !items_.empty(); })) {
            return std::nullopt;
        }
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

    std::size_t size() const
    {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<T> items_;
};

} // namespace zr::test

namespace zr::test {

// Polls a condition that another thread makes true (a counter, a state), failing after
// the timeout. For conditions no handler reports; prefer EventQueue where one does.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = eventTimeout);

} // namespace zr::test
