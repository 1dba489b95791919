#pragma once

#include <map>
#include <mutex>

#include "Models/SystemEvents.h"

namespace zr::test {

// System events that happen when the test says so, on the test's thread.
class FakeSystemEvents final : public SystemEvents {
public:
    std::uint64_t addWakeObserver(Observer observer) override
    {
        std::lock_guard lock(mutex_);
        observers_.emplace(++lastToken_, std::move(observer));
        return lastToken_;
    }

    void removeWakeObserver(std::uint64_t token) override
    {
        std::lock_guard lock(mutex_);
        observers_.erase(token);
    }

    void wake()
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, observer] : observers_) {
            observer();
        }
    }

    std::size_t observerCount() const
    {
        std::lock_guard lock(mutex_);
        return observers_.size();
    }

private:
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Observer> observers_;
    std::uint64_t lastToken_ = 0;
};

} // namespace zr::test
