#pragma once

#include <cassert>
#include <utility>

#include "Support/MainQueue.h"
#include "Support/Observers.h"

namespace zr {

// A value the interface observes. It is changed on the main queue only; each set()
// notifies every subscriber after the change, also when the new value equals the old one.
// Subscribing and unsubscribing may happen on any thread, also from inside a notification.
template <class T> class Published {
public:
    using Observer = typename ObserverList<T>::Observer;

    Published() = default;
    explicit Published(T initial) : value_(std::move(initial)) { }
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
        observers_.notify(value_);
    }

    [[nodiscard]] Subscription subscribe(Observer observer) { return observers_.subscribe(std::move(observer)); }

private:
    T value_{};
    ObserverList<T> observers_;
};

} // namespace zr
