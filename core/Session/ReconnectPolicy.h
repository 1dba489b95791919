#pragma once

#include <chrono>
#include <optional>

#include "Session/ConnectionStatus.h"
#include "Support/Clock.h"

namespace zr {

// When the controller tries again after its session or attempt was lost, and how long it waits:
// plain values in, plain values out (no locks, no timers); the engine keeps the counts.
class ReconnectPolicy {
public:
    // Tries after a loss before the controller gives up.
    static constexpr int maxAttempts = 15;
    // After the machine wakes, the network needs a moment before a connect can succeed.
    static constexpr Duration wakeDelay = std::chrono::milliseconds(2500);
    // The same after the machine moved to another network path.
    static constexpr Duration networkChangeDelay = std::chrono::milliseconds(1800);
    // The wait grows by this much per try made, up to `maxDelay`.
    static constexpr Duration delayStep = std::chrono::milliseconds(1500);
    static constexpr Duration maxDelay = std::chrono::milliseconds(5000);

    // The wait before try `attempt` (counted from 1; lower counts as 1).
    static Duration delayFor(int attempt);

    // What is known when a session or an attempt is lost.
    struct Situation {
        int attemptsMade = 0; // tries of the reconnection under way, 0 when none is
        bool controller = false; // the session lost was this side's outgoing one
        bool endedOnPurpose = false; // the user or the peer ended it, or the host refused
        bool autoReconnect = false; // the user's setting
    };
    // A running controller session that dropped is reconnected.
    static bool reconnectsAfterDrop(const Situation& situation);
    // A failed try of a reconnection under way is followed by another, and so is the failure of
    // a running controller session (its close starts the reconnection).
    static bool anotherTryFollows(const Situation& situation);
    // The number of the next try after `attemptsMade`, or none once the limit is reached.
    static std::optional<int> nextAttempt(int attemptsMade);

    // The status texts' values: try n of the limit, and the limit reached.
    static ConnectionStatus reconnectingStatus(int attempt);
    static ConnectionStatus gaveUpStatus();
};

} // namespace zr
