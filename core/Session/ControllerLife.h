#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "Models/DeviceModels.h"
#include "Network/SessionTransport.h"
#include "Session/ReconnectPolicy.h"
#include "Support/Scheduler.h"

namespace zr {

// Where the controller's connection is in its life, and what every end of a session needs to
// know: the numbers that tell the current attempt or session from earlier ones (a host's
// sessions are numbered here too: one session runs at a time, in either role), whether it was
// ended on purpose, the reconnection's tries and the task that makes the next one. A plain
// value: its owner keeps it under its own lock and cancels the tasks it hands back outside it.
class ControllerLife {
public:
    enum class Phase { idle, connecting, awaitingApproval, connected, waitingToReconnect, failed };

    Phase phase() const { return phase_; }
    // The connection state the phase shows.
    DeviceStatus status() const;
    bool isConnected() const { return phase_ == Phase::connected; }
    // Whether a lost network path or a wake should bring the connection back.
    bool isUnderWay() const;

    // A new attempt or session, numbered from now; the earlier one is no longer current.
    std::uint64_t begin();
    std::uint64_t number() const { return number_; }
    // The latest attempt or session, and not ended.
    bool isCurrent(std::uint64_t number) const;
    // Claims the end of the current session; a second end of it does nothing. With `onlyFor`,
    // nothing either when a newer one began, or while the local user ends this one (the user's
    // end tears it down itself, with its own reason, though the peer's close may come first).
    bool claimEnd(std::optional<std::uint64_t> onlyFor);
    void userEnds();

    // The attempt's connection, until its session starts or it ends.
    const std::shared_ptr<SessionTransport>& attempt() const { return attempt_; }
    // Returns the attempt it replaces.
    std::shared_ptr<SessionTransport> holdAttempt(std::shared_ptr<SessionTransport> transport);

    // A connect or an immediate reconnection starts over: no tries made, nothing ended on purpose.
    void startOver();
    // The user, the peer's terminate or the host's refusal ended it: no reconnection follows.
    void endOnPurpose() { endedOnPurpose_ = true; }
    bool endedOnPurpose() const { return endedOnPurpose_; }
    int reconnectAttempts() const { return attempts_; }
    ReconnectPolicy::Situation situation(bool controlling, bool autoReconnect) const;

    // An attempt starts; a relay attempt of a reconnection shows as reconnecting.
    void attemptStarts(bool shownAsRetry);
    void challengeAnswered(bool awaitingApproval);
    // The attempt failed: the connection has failed, unless another try follows.
    void attemptFailed(bool anotherTryFollows);
    // The controller's session runs: the reconnection, if any, is over.
    void sessionStarts();
    void hostSessionStarts() { phase_ = Phase::connected; }
    // After a drop: the number of the next try, which now waits, or none when the tries are
    // used up (the connection has failed).
    std::optional<int> nextTry();
    // A wake or a new network path: the connection comes back as a first try, after a pause.
    void waitForNetwork();
    // The session ended without a reconnection: idle, or still failed.
    void settle();
    // The user ended it all.
    void stop() { phase_ = Phase::idle; }
    // The user dismissed what is shown: a failure, or the wait for the host user.
    void clearFailure();

    // The task that will reconnect, while it waits; returns the one it replaces.
    std::shared_ptr<ScheduledTask> replacePendingReconnection(std::shared_ptr<ScheduledTask> task);

private:
    Phase phase_ = Phase::idle;
    bool shownAsRetry_ = false;
    std::uint64_t number_ = 0;
    std::uint64_t endedNumber_ = 0;
    std::optional<std::uint64_t> userEndingNumber_;
    std::shared_ptr<SessionTransport> attempt_;
    bool endedOnPurpose_ = false;
    int attempts_ = 0;
    std::shared_ptr<ScheduledTask> pendingReconnection_;
};

} // namespace zr
