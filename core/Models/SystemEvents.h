#pragma once

#include <cstdint>
#include <functional>

namespace zr {

// Machine-wide events that make network parts start afresh. Observers are called on the
// implementation's own thread: each one only posts to its own queue and returns.
class SystemEvents {
public:
    using Observer = std::function<void()>;

    virtual ~SystemEvents() = default;

    // The observer is called after every wake from sleep, until it is removed. Returns the
    // token that removes it.
    virtual std::uint64_t addWakeObserver(Observer observer) = 0;
    // Once this returns the observer is not called again and has been let go.
    virtual void removeWakeObserver(std::uint64_t token) = 0;
};

} // namespace zr
