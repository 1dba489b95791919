#pragma once

#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Support/MainQueue.h"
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

// A value the interface observes. It is changed on the main queue only; each set()
// notifies every subscriber after the change, also when the new value equals the old one.
// Subscribing and unsubscribing may happen on any thread, also from inside a notification.
template <class T> class Published {
public:
    using Observer = std::function<void(const T&)>;

    Published() : state_(std::make_shared<State>()) { }
    explicit Published(T initial) : value_(std::move(initial)), state_(std::make_shared<State>()) { }
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    // Main queue only.
    const T& value() const { return value_; }
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }

    // Main queue only; builds with assertions check it.
    void set(T newValue)
    {
        assert(MainQueue::callerIsOnMainQueue() && "a published value changes on the main queue only");
        value_ = std::move(newValue);
        std::vector<std::shared_ptr<Entry>> observers;
        {
            MutexLock lock(state_->mutex);
            observers = state_->entries;
        }
        for (const auto& entry : observers) {
            // Held while the observer runs, so a subscription reset on another thread waits for
            // it to return and is never called afterwards (a reset from inside it does not wait).
            RecursiveMutexLock running(entry->mutex);
            if (entry->active) {
                entry->observer(value_);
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

    T value_{};
    std::shared_ptr<State> state_;
};

} // namespace zr
