/*
 * Keeps the books of a connection: its phase, the number of the latest attempt or session, whether
 * that one has ended, and the reconnection tries made. A number is taken with begin(), and its end
 * is granted once by claimEnd(). The methods only change these values and hand back what they
 * replace; closing and cancelling are left to the caller.
 */
#include "Session/ControllerLife.h"

#include <utility>

namespace zr {

DeviceStatus ControllerLife::status() const
{
    switch (phase_) {
    case Phase::idle:
        return DeviceStatus::offline;
    case Phase::connecting:
    case Phase::awaitingApproval:
        // Both phases share the flag, so a retry that reaches the host user's decision still shows
        // as reconnecting.
        return shownAsRetry_ ? DeviceStatus::reconnecting : DeviceStatus::connecting;
    case Phase::connected:
        return DeviceStatus::connected;
    case Phase::waitingToReconnect:
        return DeviceStatus::reconnecting;
    case Phase::failed:
        return DeviceStatus::error;
    }
    return DeviceStatus::offline;
}

bool ControllerLife::isUnderWay() const
{
    return phase_ == Phase::connecting || phase_ == Phase::awaitingApproval || phase_ == Phase::waitingToReconnect;
}

std::uint64_t ControllerLife::begin()
{
    // Numbers start at 1. Before the first one, number_ and endedNumber_ are both 0, so claimEnd()
    // finds nothing to end.
    return ++number_;
}

bool ControllerLife::isCurrent(std::uint64_t number) const
{
    return number == number_ && endedNumber_ != number;
}

// With number_ at 5, an end for 4 is turned away as old, and one for 5 as well after userEnds(). A
// call without a number passes both tests, but still only once.
bool ControllerLife::claimEnd(std::optional<std::uint64_t> onlyFor)
{
    // Two ends of one session can race (a close and a stall, a terminate and a close): only
    // the first one ends it.
    if (onlyFor && (*onlyFor != number_ || userEndingNumber_ == number_)) {
        return false;
    }
    if (endedNumber_ == number_) {
        return false;
    }
    endedNumber_ = number_;
    return true;
}

void ControllerLife::userEnds()
{
    userEndingNumber_ = number_;
}

std::shared_ptr<SessionTransport> ControllerLife::holdAttempt(std::shared_ptr<SessionTransport> transport)
{
    return std::exchange(attempt_, std::move(transport));
}

void ControllerLife::startOver()
{
    endedOnPurpose_ = false;
    attempts_ = 0;
}

ReconnectPolicy::Situation ControllerLife::situation(bool controlling, bool autoReconnect) const
{
    ReconnectPolicy::Situation situation;
    situation.attemptsMade = attempts_;
    situation.controller = controlling;
    situation.endedOnPurpose = endedOnPurpose_;
    situation.autoReconnect = autoReconnect;
    return situation;
}

void ControllerLife::attemptStarts(bool shownAsRetry)
{
    phase_ = Phase::connecting;
    shownAsRetry_ = shownAsRetry;
}

void ControllerLife::challengeAnswered(bool awaitingApproval)
{
    // An answer that comes after the phase moved on, to failed for instance, must not bring the
    // attempt back.
    if (phase_ == Phase::connecting || phase_ == Phase::awaitingApproval) {
        phase_ = awaitingApproval ? Phase::awaitingApproval : Phase::connecting;
    }
}

void ControllerLife::attemptFailed(bool anotherTryFollows)
{
    if (!anotherTryFollows) {
        phase_ = Phase::failed;
    } else if (phase_ == Phase::awaitingApproval) {
        phase_ = Phase::connecting;
    }
}

void ControllerLife::sessionStarts()
{
    phase_ = Phase::connected;
    attempts_ = 0;
}

std::optional<int> ControllerLife::nextTry()
{
    // The count changes only when a try is granted.
    const auto next = ReconnectPolicy::nextAttempt(attempts_);
    if (!next) {
        phase_ = Phase::failed;
        return std::nullopt;
    }
    attempts_ = *next;
    phase_ = Phase::waitingToReconnect;
    return next;
}

void ControllerLife::waitForNetwork()
{
    // Set to 1, not added to, so the tries of an earlier drop do not count.
    attempts_ = 1;
    phase_ = Phase::waitingToReconnect;
}

void ControllerLife::settle()
{
    if (phase_ != Phase::failed) {
        phase_ = Phase::idle;
    }
}

void ControllerLife::clearFailure()
{
    if (phase_ == Phase::failed) {
        phase_ = Phase::idle;
    } else if (phase_ == Phase::awaitingApproval) {
        phase_ = Phase::connecting; // the attempt goes on, no longer shown as waiting
    }
}

std::shared_ptr<ScheduledTask> ControllerLife::replacePendingReconnection(std::shared_ptr<ScheduledTask> task)
{
    return std::exchange(pendingReconnection_, std::move(task));
}

} // namespace zr
