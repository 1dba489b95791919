/*
 * Checks when observers of a published value are called and when their subscriptions stop. Each
 * test subscribes lambdas that count or record calls, changes the value with set(), and compares
 * the record. The middle tests change the set of subscribers from inside a notification, and the
 * last ones cover a subscription that outlives its value and a reset that competes with a running
 * observer on another thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Support/Published.h"

namespace zr {
namespace {

TEST(Published, NotifiesAfterEachChangeAlsoWithAnEqualValue)
{
    Published<std::string> name("before");
    std::vector<std::string> seen;
    std::vector<std::string> storedWhenNotified;
    // Reading the value inside the observer shows that the new value is stored before observers
    // are called, and that they may read it.
    auto subscription = name.subscribe([&](const std::string& value) {
        seen.push_back(value);
        storedWhenNotified.push_back(name.value());
    });
    EXPECT_TRUE(seen.empty()); // subscribing does not replay the current value

    name.set("after");
    name.set("after");
    EXPECT_EQ(seen, (std::vector<std::string>{"after", "after"}));
    EXPECT_EQ(storedWhenNotified, seen);
    EXPECT_EQ(*name, "after");
}

TEST(Published, EndingASubscriptionStopsItsNotifications)
{
    // The change to 1 reaches only the first observer, the change to 2 reaches the second and
    // third, and the change to 3 only the third. That gives the counts 1, 1 and 2.
    Published<int> value;
    int destroyed = 0;
    int reset = 0;
    int moved = 0;
    {
        auto ended = value.subscribe([&](int) { ++destroyed; });
        value.set(1);
    }
    auto resetOne = value.subscribe([&](int) { ++reset; });
    Subscription kept;
    {
        auto original = value.subscribe([&](int) { ++moved; });
        kept = std::move(original); // the moved-from one ending must not end the subscription
    }
    value.set(2);
    resetOne.reset();
    value.set(3);

    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(reset, 1);
    EXPECT_EQ(moved, 2);

    // Assigning over a live subscription ends the old one.
    kept = value.subscribe([](int) {});
    value.set(4);
    EXPECT_EQ(moved, 2);
}

TEST(Published, ASubscriberMayUnsubscribeItselfWhileBeingNotified)
{
    Published<int> value;
    int selfCalls = 0;
    int otherCalls = 0;
    // The lambda captures the handle by reference, which works because the handle is assigned
    // before the first set() calls the observer.
    Subscription self = value.subscribe([&](int) {
        ++selfCalls;
        self.reset();
    });
    auto other = value.subscribe([&](int) { ++otherCalls; });

    value.set(1);
    value.set(2);
    EXPECT_EQ(selfCalls, 1);
    EXPECT_EQ(otherCalls, 2); // the others of the same round are still notified
}

TEST(Published, ASubscriberEndedDuringANotificationIsNotCalledInThatRound)
{
    Published<int> value;
    std::vector<std::string> called;
    // Both handles are declared before either lambda, since each lambda resets the other's handle.
    Subscription first;
    Subscription second;
    // Whichever runs first ends the other, so only that one is ever called, once per change.
    first = value.subscribe([&](int) {
        called.push_back("first");
        second.reset();
    });
    second = value.subscribe([&](int) {
        called.push_back("second");
        first.reset();
    });
    value.set(1);
    value.set(2);
    // Two changes give two calls in total, and comparing the entries with each other avoids
    // relying on notification order.
    ASSERT_EQ(called.size(), 2U);
    EXPECT_EQ(called[0], called[1]);
}

TEST(Published, ASubscriberAddedDuringANotificationHearsOnlyLaterChanges)
{
    Published<int> value;
    std::vector<int> late;
    std::optional<Subscription> added;
    auto adder = value.subscribe([&](int) {
        // The guard keeps the change to 2 from adding a second late observer, so the list holds
        // one entry.
        if (!added) {
            added = value.subscribe([&](int v) { late.push_back(v); });
        }
    });
    value.set(1);
    value.set(2);
    EXPECT_EQ(late, std::vector<int>{2});
}

TEST(Published, ASubscriptionMayOutliveThePublishedValue)
{
    int calls = 0;
    Subscription subscription;
    {
        auto value = std::make_unique<Published<int>>(0);
        subscription = value->subscribe([&](int) { ++calls; });
        value->set(1);
    }
    subscription.reset(); // must not touch the destroyed value
    EXPECT_EQ(calls, 1);
}

TEST(Published, AResetOnAnotherThreadWaitsForARunningObserver)
{
    Published<int> value;
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<int> calls{0};
    auto subscription = value.subscribe([&](int) {
        // Only the first call blocks; a second one would throw, because a promise can be set only
        // once.
        if (++calls == 1) {
            entered.set_value();
            release.get_future().wait();
        }
    });
    std::thread notifier([&] { value.set(1); });
    entered.get_future().wait();
    auto reset = std::async(std::launch::async, [&] { subscription.reset(); });
    // The observer is still running, so the reset must not have returned.
    EXPECT_EQ(reset.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // The release must come before both waits: the notifier is held inside the observer, and the
    // reset waits for that observer to finish.
    release.set_value();
    reset.wait();
    notifier.join();
    value.set(2);
    EXPECT_EQ(calls, 1);
}

} // namespace
} // namespace zr
