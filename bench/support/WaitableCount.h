#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace zr::bench {

// A count that some threads raise and lower while another waits on it: frames received,
// frames in flight.
class WaitableCount {
public:
    void add(std::size_t n = 1)
    {
        {
            std::lock_guard lock(mutex_);
            value_ += n;
        }
        changed_.notify_all();
    }
    void subtract(std::size_t n = 1)
    {
        {
            std::lock_guard lock(mutex_);
            value_ -= n;
        }
        changed_.notify_all();
    }
    void waitAtLeast(std::size_t target)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return value_ >= target; });
    }
    void waitBelow(std::size_t limit)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return value_ < limit; });
    }
    void reset()
    {
        std::lock_guard lock(mutex_);
        value_ = 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t value_ = 0;
};

} // namespace zr::bench
