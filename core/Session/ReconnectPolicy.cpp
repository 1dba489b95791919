/*
 * Decides from plain counts and flags whether a lost connection is tried again, after what wait
 * and with which status.
 */
#include "Session/ReconnectPolicy.h"

#include <algorithm>
#include <string>

namespace zr {

Duration ReconnectPolicy::delayFor(int attempt)
{
    // Tries 1, 2 and 3 wait 1500, 3000 and 4500 ms; try 4 would wait 6000 and is held at 5000.
    return std::min<Duration>(delayStep * std::max(attempt, 1), maxDelay);
}

bool ReconnectPolicy::reconnectsAfterDrop(const Situation& situation)
{
    return situation.autoReconnect && situation.controller && !situation.endedOnPurpose;
}

bool ReconnectPolicy::anotherTryFollows(const Situation& situation)
{
    // With 14 tries made another follows, with 15 none does.
    return situation.autoReconnect && !situation.endedOnPurpose && (situation.attemptsMade >= 1 || situation.controller)
        && situation.attemptsMade < maxAttempts;
}

std::optional<int> ReconnectPolicy::nextAttempt(int attemptsMade)
{
    if (attemptsMade >= maxAttempts) {
        return std::nullopt;
    }
    return attemptsMade + 1;
}

ConnectionStatus ReconnectPolicy::reconnectingStatus(int attempt)
{
    return {ConnectionStatusCode::reconnecting, {std::to_string(attempt), std::to_string(maxAttempts)}};
}

ConnectionStatus ReconnectPolicy::gaveUpStatus()
{
    return {ConnectionStatusCode::gaveUp, {std::to_string(maxAttempts)}};
}

} // namespace zr
