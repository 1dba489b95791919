// When the controller tries again after a loss, how long it waits, and the values its status
// texts show.

#include <gtest/gtest.h>

#include "Session/ReconnectPolicy.h"

namespace zr {
namespace {

using namespace std::chrono_literals;
using Policy = ReconnectPolicy;

TEST(SessionReconnectPolicy, DelaysAndLimit)
{
    const struct {
        int attempt;
        Duration delay;
    } rows[] = {{0, 1500ms}, {1, 1500ms}, {2, 3000ms}, {3, 4500ms}, {4, 5000ms}, {15, 5000ms}};
    for (const auto& row : rows) {
        EXPECT_EQ(Policy::delayFor(row.attempt), row.delay) << row.attempt;
    }
    EXPECT_EQ(Policy::wakeDelay, 2500ms);
    EXPECT_EQ(Policy::networkChangeDelay, 1800ms);
    EXPECT_EQ(Policy::nextAttempt(0), 1);
    EXPECT_EQ(Policy::nextAttempt(14), 15);
    EXPECT_EQ(Policy::nextAttempt(15), std::nullopt);
}

TEST(SessionReconnectPolicy, WhetherAnotherTryFollows)
{
    const struct {
        Policy::Situation situation;
        bool afterDrop;
        bool afterFailedTry;
    } rows[] = {
        // attempts made, controller, ended on purpose, setting
        {{0, true, false, true}, true, true}, // a running session that fails (a reset) is tried again
        {{1, true, false, true}, true, true}, {{14, true, false, true}, true, true},
        {{15, true, false, true}, true, false}, // the limit reached
        {{3, true, true, true}, false, false}, // the user, the peer or a refusal ended it
        {{3, true, false, false}, false, false}, // the setting is off
        {{0, false, false, true}, false, false}, // a first connect that fails, or a hosted session
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.situation.attemptsMade);
        EXPECT_EQ(Policy::reconnectsAfterDrop(row.situation), row.afterDrop);
        EXPECT_EQ(Policy::anotherTryFollows(row.situation), row.afterFailedTry);
    }
}

TEST(SessionReconnectPolicy, StatusValues)
{
    EXPECT_EQ(Policy::reconnectingStatus(3), (ConnectionStatus{ConnectionStatusCode::reconnecting, {"3", "15"}}));
    EXPECT_EQ(Policy::gaveUpStatus(), (ConnectionStatus{ConnectionStatusCode::gaveUp, {"15"}}));
}

} // namespace
} // namespace zr
