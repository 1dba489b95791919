/*
 * Checks ControllerLife by calling its steps directly, with no engine, network or real time behind
 * it. One table takes a new object through a list of steps and compares the phase and the shown
 * status at the end. The other tests cover the count of reconnection tries, the session numbers
 * that decide whose end is accepted, and the handle of a pending reconnection. A session gets its
 * number from begin(), and claimEnd() later tests an end against it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Session/ControllerLife.h"
#include "Support/MainQueue.h"
#include "Support/Scheduler.h"

namespace zr {
namespace {

using LifePhase = ControllerLife::Phase;

// A life taken through its steps, with the phase and the state shown after the last one.
TEST(SessionControllerLife, EachStepLeadsToItsPhaseAndTheStateItShows)
{
    using Step = std::function<void(ControllerLife&)>;
    // A connect by the user: startOver() clears the count of tries before begin() numbers the new
    // session, so nothing of an earlier reconnection shows.
    const Step connect = [](ControllerLife& life) {
        life.startOver();
        life.begin();
        life.attemptStarts(false);
    };
    // Leaves out startOver(), so the count survives. After one drop it is 1, the attempt starts
    // with true, and the status stays at reconnecting instead of going back to connecting.
    const Step retryThroughRelay = [](ControllerLife& life) {
        life.begin();
        life.attemptStarts(life.reconnectAttempts() > 0);
    };
    const Step askUser = [](ControllerLife& life) { life.challengeAnswered(true); };
    const Step start = [](ControllerLife& life) { life.sessionStarts(); };
    // The returned try number is ignored here; the test of the limit below checks it.
    const Step drop = [](ControllerLife& life) { life.nextTry(); };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        LifePhase phase;
        // Checked apart from the phase because one phase can show in two ways: connecting appears
        // as connecting on a first attempt and as reconnecting on a relay try after a drop.
        DeviceStatus shown;
    };
    const std::vector<Case> cases = {
        {"new", {}, LifePhase::idle, DeviceStatus::offline},
        {"connecting", {connect}, LifePhase::connecting, DeviceStatus::connecting},
        {"waiting for the host user", {connect, askUser}, LifePhase::awaitingApproval, DeviceStatus::connecting},
        {"the host asks for no one", {connect, [](ControllerLife& life) { life.challengeAnswered(false); }},
            LifePhase::connecting, DeviceStatus::connecting},
        {"connected", {connect, askUser, start}, LifePhase::connected, DeviceStatus::connected},
        {"dropped", {connect, start, drop}, LifePhase::waitingToReconnect, DeviceStatus::reconnecting},
        {"a relay try of the reconnection", {connect, start, drop, retryThroughRelay}, LifePhase::connecting,
            DeviceStatus::reconnecting},
        {"which waits for the host user", {connect, start, drop, retryThroughRelay, askUser},
            LifePhase::awaitingApproval, DeviceStatus::reconnecting},
        {"a direct try shows connecting", {connect, start, drop, connect}, LifePhase::connecting,
            DeviceStatus::connecting},
        {"a failure another try follows", {connect, askUser, [](ControllerLife& life) { life.attemptFailed(true); }},
            LifePhase::connecting, DeviceStatus::connecting},
        {"a failure that ends it", {connect, [](ControllerLife& life) { life.attemptFailed(false); }},
            LifePhase::failed, DeviceStatus::error},
        {"a failure stays after the end settles",
            {connect, [](ControllerLife& life) { life.attemptFailed(false); },
                [](ControllerLife& life) { life.settle(); }},
            LifePhase::failed, DeviceStatus::error},
        {"dismissed",
            {connect, [](ControllerLife& life) { life.attemptFailed(false); },
                [](ControllerLife& life) { life.clearFailure(); }},
            LifePhase::idle, DeviceStatus::offline},
        {"the wait for the user dismissed, the attempt goes on",
            {connect, askUser, [](ControllerLife& life) { life.clearFailure(); }}, LifePhase::connecting,
            DeviceStatus::connecting},
        {"a wake while connected", {connect, start, [](ControllerLife& life) { life.waitForNetwork(); }},
            LifePhase::waitingToReconnect, DeviceStatus::reconnecting},
        {"the user's end", {connect, start, drop, [](ControllerLife& life) { life.stop(); }}, LifePhase::idle,
            DeviceStatus::offline},
        {"a host's session",
            {[](ControllerLife& life) { life.begin(); }, [](ControllerLife& life) { life.hostSessionStarts(); }},
            LifePhase::connected, DeviceStatus::connected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a new object, so its steps must contain everything that leads to
        // its phase.
        ControllerLife life;
        for (const auto& step : c.steps) {
            step(life);
        }
        EXPECT_EQ(life.phase(), c.phase);
        EXPECT_EQ(life.status(), c.shown);
    }
}

TEST(SessionControllerLife, TheTriesCountUpToTheLimitThenTheConnectionHasFailed)
{
    ControllerLife life;
    life.begin();
    life.sessionStarts();
    // Tries are numbered from 1, and the limit itself is still a valid try. The call after the
    // loop is the first one past it: it returns nothing and moves the life to failed.
    for (int attempt = 1; attempt <= ReconnectPolicy::maxAttempts; ++attempt) {
        EXPECT_EQ(life.nextTry(), attempt);
        EXPECT_EQ(life.reconnectAttempts(), attempt);
    }
    EXPECT_EQ(life.nextTry(), std::nullopt);
    EXPECT_EQ(life.phase(), LifePhase::failed);
    // A session that starts ends the reconnection; a new connect starts the count over.
    life.sessionStarts();
    EXPECT_EQ(life.reconnectAttempts(), 0);
    // Makes the count 1 again, so that startOver() has both a count and an ended-on-purpose mark
    // to clear.
    life.nextTry();
    life.endOnPurpose();
    const auto situation = life.situation(true, true);
    EXPECT_EQ(situation.attemptsMade, 1);
    EXPECT_TRUE(situation.endedOnPurpose);
    // One try is far from the limit, so it is the end on purpose that rules out a reconnection
    // here.
    EXPECT_FALSE(ReconnectPolicy::reconnectsAfterDrop(situation));
    life.startOver();
    EXPECT_EQ(life.reconnectAttempts(), 0);
    EXPECT_FALSE(life.endedOnPurpose());
}

// Two ends of one session race (a close and a stall, the user's end and the peer's close): the
// first ends it, and an end meant for an earlier session ends nothing.
TEST(SessionControllerLife, ASessionEndsOnceAndOnlyItsOwnEndsEndIt)
{
    struct Case {
        const char* name;
        std::function<void(ControllerLife&, std::uint64_t first)> before;
        // Gives the session number the end is meant for. With nullopt the end is tied to no
        // session and applies to whichever one is running.
        std::function<std::optional<std::uint64_t>(std::uint64_t first, std::uint64_t current)> onlyFor;
        bool ends;
    };
    const auto any = [](std::uint64_t, std::uint64_t) { return std::optional<std::uint64_t>(); };
    const auto current = [](std::uint64_t, std::uint64_t now) { return std::optional<std::uint64_t>(now); };
    const auto earlier = [](std::uint64_t first, std::uint64_t) { return std::optional<std::uint64_t>(first); };
    const auto nothing = [](ControllerLife&, std::uint64_t) {};
    // A second begin() moves the number on, so the first one now belongs to a session that has
    // been replaced.
    const auto newer = [](ControllerLife& life, std::uint64_t) { life.begin(); };
    // Once the user has begun to end the session, an end that carries its number is turned down
    // while one without a number still succeeds. The connection's own close therefore cannot take
    // the place of the user's end.
    const std::vector<Case> cases = {
        {"the first end", nothing, any, true},
        {"the first end of this session", nothing, current, true},
        {"a second end", [](ControllerLife& life, std::uint64_t) { life.claimEnd(std::nullopt); }, any, false},
        {"the close of a session a newer one replaced", newer, earlier, false},
        {"while the user ends it, its close", [](ControllerLife& life, std::uint64_t) { life.userEnds(); }, current,
            false},
        {"while the user ends it, the user's own end", [](ControllerLife& life, std::uint64_t) { life.userEnds(); },
            any, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerLife life;
        const std::uint64_t first = life.begin();
        EXPECT_TRUE(life.isCurrent(first));
        c.before(life, first);
        // The current number is read after the row's preparation has run, so in the
        // replaced-session row it differs from the first one.
        EXPECT_EQ(life.claimEnd(c.onlyFor(first, life.number())), c.ends);
        if (c.ends) {
            // Once an end has been claimed, not even the session's own number counts as current,
            // so late work that checks it stops there.
            EXPECT_FALSE(life.isCurrent(life.number()));
        }
    }
}

TEST(SessionControllerLife, ItHandsBackWhatItReplacesForItsOwnerToStop)
{
    ControllerLife life;
    auto scheduler = std::make_shared<FakeScheduler>(std::make_shared<FakeClock>());
    auto queue = std::make_shared<ManualMainQueue>();
    // Fake time is never moved on in this test, so neither job runs and the two handles serve only
    // to be told apart.
    auto first = scheduler->schedule(std::chrono::seconds(1), queue, [] {});
    auto second = scheduler->schedule(std::chrono::seconds(1), queue, [] {});
    // Nothing was pending, so there is nothing for the owner to stop. Each later call returns the
    // handle stored by the one before.
    EXPECT_EQ(life.replacePendingReconnection(first), nullptr);
    EXPECT_EQ(life.replacePendingReconnection(second), first);
    // Passing nullptr empties the slot and still hands back the last handle. An owner that ignored
    // the returned value would lose its means of stopping that reconnection.
    EXPECT_EQ(life.replacePendingReconnection(nullptr), second);
}

} // namespace
} // namespace zr
