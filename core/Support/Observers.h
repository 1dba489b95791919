#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Support/ThreadSafety.h"

namespace zr {

// Ends a subscription when destroyed (or on reset()).
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) { }
    ~Subscription() { reset(); }
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) { }
    Subscription& operator=(Subscription&& other) noexcept
    {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    void reset()
    {
        if (auto cancel = std::exchange(cancel_, nullptr)) {
            cancel();
        }
    }

private:
    std::function<void()> cancel_;
};

// The observers of a value, told of each change on the thread that made it. Subscribing and
// unsubscribing may happen on any thread, also from inside a notification. A subscription
// reset on another thread waits for a notification of it that is running, and is never
// called afterwards (a reset from inside the notification does not wait).
template <class T> class ObserverList {
public:
    using Observer = std::function<void(const T&)>;

    ObserverList() = default;
    ObserverList(const ObserverList&) = delete;
    ObserverList& operator=(const ObserverList&) = delete;

    void notify(const T& value) const
    {
        std::vector<std::shared_ptr<Entry>> observers;
        {
            MutexLock lock(state_->mutex);
            observers = state_->entries;
        }
        for (const auto& entry : observers) {
            // Held while the observer runs, so that a reset on another thread waits for it.
            RecursiveMutexLock running(entry->mutex);
            if (entry->active) {
                entry->observer(value);
            }
        }
    }

    [[nodiscard]] Subscription subscribe(Observer observer)
    {
        auto entry = std::make_shared<Entry>(std::move(observer));
        {
            MutexLock lock(state_->mutex);
            state_->entries.push_back(entry);
        }
        return Subscription([weakState = std::weak_ptr<State>(state_), weakEntry = std::weak_ptr<Entry>(entry)] {
            auto entryRef = weakEntry.lock();
            if (!entryRef) {
                return;
            }
            {
                RecursiveMutexLock running(entryRef->mutex);
                entryRef->active = false;
            }
            if (auto stateRef = weakState.lock()) {
                MutexLock lock(stateRef->mutex);
                std::erase(stateRef->entries, entryRef);
            }
        });
    }

private:
    struct Entry {
        explicit Entry(Observer o) : observer(std::move(o)) { }
        // Taken again by a subscription reset from inside the observer.
        RecursiveMutex mutex;
        Observer observer GUARDED_BY(mutex);
        bool active GUARDED_BY(mutex) = true;
    };
    struct State {
        Mutex mutex;
        std::vector<std::shared_ptr<Entry>> entries GUARDED_BY(mutex);
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace zr
