#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Models/SystemEvents.h"
#include "Support/Clock.h"
#include "Support/Scheduler.h"
#include "Support/TaskQueue.h"

namespace zr {

// Wake from sleep on Linux. Where logind answers on the system bus, its PrepareForSleep(false)
// signal is the wake, and observers are called on this object's own bus thread. Until then,
// and where it never does (no system bus, no logind on it, or the bus lost later), the time
// the machine spent suspended (CLOCK_BOOTTIME minus CLOCK_MONOTONIC) is read at a fixed
// interval, and a jump larger than the threshold is a wake; observers are then called on the
// check's queue.
class LinuxSystemEvents final : public SystemEvents {
public:
    enum class Source { logind, clockCheck };

    struct Options {
        // The system bus to watch; empty for the system's own (DBUS_SYSTEM_BUS_ADDRESS, else
        // the standard socket).
        std::string busAddress;
        bool useBus = true;
        // How long a method call on the bus may wait for its answer; logind not answering
        // within it leaves the clock check in charge.
        Duration busCallTimeout = std::chrono::seconds(3);

        // The clock check. Defaults: the shared scheduler, a queue of its own, the real clocks.
        std::shared_ptr<Scheduler> scheduler;
        std::shared_ptr<TaskQueue> queue;
        std::function<Duration()> suspendedTime;
        Duration checkInterval = std::chrono::seconds(2);
        // More growth of the suspended time between two checks than this is a sleep; a
        // smaller one is taken for noise and not reported.
        Duration sleepThreshold = std::chrono::milliseconds(1500);
    };

    // Starts the clock check and returns at once; the bus thread connects to the bus and asks
    // for logind there, and logind takes over once it answers.
    static std::shared_ptr<LinuxSystemEvents> create(Options options);
    static std::shared_ptr<LinuxSystemEvents> create() { return create(Options{}); }

    ~LinuxSystemEvents() override;
    LinuxSystemEvents(const LinuxSystemEvents&) = delete;
    LinuxSystemEvents& operator=(const LinuxSystemEvents&) = delete;

    std::uint64_t addWakeObserver(Observer observer) override;
    void removeWakeObserver(std::uint64_t token) override;

    // Where wakes come from now: the clock check until logind has answered.
    Source source() const;

    // The time this machine has spent suspended since it booted, from the real clocks.
    static Duration systemSuspendedTime();

    struct State; // shared with the bus thread and the clock check; private to the implementation

private:
    class BusWatcher;

    explicit LinuxSystemEvents(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    std::unique_ptr<BusWatcher> bus_;
};

} // namespace zr
