#include <gtest/gtest.h>

#include <future>

#include "Support/Clock.h"
#include "Support/MainQueue.h"
#include "Support/Scheduler.h"
#include "Transfer/ClipboardManager.h"

namespace zr {
namespace {

using namespace std::chrono_literals;

// A clipboard in memory: every write, ours or "another application's", counts as a change.
class ManagerTestPasteboard final : public Pasteboard {
public:
    std::int64_t changeCount() override { return count; }
    std::optional<std::string> text() override
    {
        ++textReads;
        return contents;
    }
    void setText(const std::string& text) override
    {
        contents = text;
        ++count;
    }
    // Another application copies.
    void copy(std::optional<std::string> text)
    {
        contents = std::move(text);
        ++count;
    }

    std::optional<std::string> contents;
    std::int64_t count = 7;
    int textReads = 0;
};

class ClipboardManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        manager->setOnLocalClipboardChanged([this](const std::string& text) { reported.push_back(text); });
    }

    // One polling period: the timer fires on the manager's queue, the check runs on main.
    void tick()
    {
        scheduler->advance(ClipboardManager::pollInterval);
        managerQueue->runPending();
        mainQueue->runPending();
    }

    bool syncOnMain(bool force)
    {
        bool result = false;
        mainQueue->post([&] { result = manager->syncNow(force); });
        mainQueue->runPending();
        return result;
    }

    std::shared_ptr<ManagerTestPasteboard> pasteboard = std::make_shared<ManagerTestPasteboard>();
    std::shared_ptr<ManualMainQueue> mainQueue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<ManualMainQueue> managerQueue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>(std::make_shared<FakeClock>());
    std::shared_ptr<ClipboardManager> manager
        = ClipboardManager::create(mainQueue, pasteboard, scheduler, managerQueue);
    std::vector<std::string> reported;
};

TEST_F(ClipboardManagerTest, PollingReportsNewLocalTextOnly)
{
    pasteboard->copy("before start");
    manager->start();
    mainQueue->runPending();
    tick();
    EXPECT_TRUE(reported.empty()) << "text already there at start is not news";
    EXPECT_EQ(pasteboard->textReads, 0) << "an unchanged count is all a poll reads";

    pasteboard->copy("copied");
    EXPECT_TRUE(reported.empty()) << "nothing before the next tick";
    tick();
    EXPECT_EQ(reported, std::vector<std::string>{"copied"});
    tick();
    EXPECT_EQ(reported.size(), 1U);

    for (const std::optional<std::string>& ignored : {std::optional<std::string>(), std::optional<std::string>("")}) {
        pasteboard->copy(ignored);
        tick();
    }
    EXPECT_EQ(reported.size(), 1U) << "no text and empty text are not reported";
}

TEST_F(ClipboardManagerTest, TheSizeLimitAtItsEdge)
{
    manager->start();
    mainQueue->runPending();
    const std::string atLimit(ClipboardManager::maxTextBytes, 'a');
    const std::string overLimit(ClipboardManager::maxTextBytes + 1, 'b');
    // Multi-byte characters count in UTF-8 bytes: 524,288 two-byte letters are at the limit.
    std::string accented;
    for (std::size_t i = 0; i < ClipboardManager::maxTextBytes / 2; ++i) {
        accented += "é";
    }

    for (const std::string* text : std::vector<const std::string*>{&atLimit, &overLimit, &accented}) {
        pasteboard->copy(*text);
        tick();
    }
    ASSERT_EQ(reported.size(), 2U);
    EXPECT_EQ(reported[0], atLimit);
    EXPECT_EQ(reported[1], accented);

    manager->applyRemoteText(overLimit);
    mainQueue->runPending();
    EXPECT_EQ(pasteboard->contents, accented) << "over the limit is not applied";
    manager->applyRemoteText(atLimit);
    mainQueue->runPending();
    EXPECT_EQ(pasteboard->contents, atLimit);
}

TEST_F(ClipboardManagerTest, ThePeersTextIsNotEchoed)
{
    manager->start();
    manager->applyRemoteText("from peer");
    mainQueue->runPending();
    EXPECT_EQ(pasteboard->contents, "from peer");
    tick();
    tick();
    EXPECT_TRUE(reported.empty());

    // The user copies the same text again: still the peer's, once; then it is the user's.
    pasteboard->copy("from peer");
    tick();
    EXPECT_TRUE(reported.empty());
    pasteboard->copy("from peer");
    tick();
    EXPECT_EQ(reported, std::vector<std::string>{"from peer"});

    manager->applyRemoteText("");
    mainQueue->runPending();
    EXPECT_EQ(pasteboard->contents, "") << "an empty text is applied";
}

TEST_F(ClipboardManagerTest, SyncNowFollowsForceAndWhatWasSent)
{
    pasteboard->copy("already there");
    manager->start();
    mainQueue->runPending();
    EXPECT_FALSE(syncOnMain(false)) << "nothing new since start";
    EXPECT_TRUE(syncOnMain(true));
    EXPECT_EQ(reported, std::vector<std::string>{"already there"});

    // The peer's text: forced sync reports it only when syncNow sent something since start.
    manager->applyRemoteText("peer text");
    mainQueue->runPending();
    EXPECT_TRUE(syncOnMain(true));
    manager->stop();
    manager->start();
    manager->applyRemoteText("peer text 2");
    mainQueue->runPending();
    EXPECT_FALSE(syncOnMain(true));
    EXPECT_FALSE(syncOnMain(false));

    manager->stop();
    EXPECT_FALSE(syncOnMain(true)) << "inactive";
    EXPECT_EQ(reported, (std::vector<std::string>{"already there", "peer text"}));
}

TEST_F(ClipboardManagerTest, StartTwiceKeepsOneTimerAndStopSilencesEverything)
{
    manager->start();
    manager->start();
    mainQueue->runPending();
    EXPECT_EQ(scheduler->pendingCount(), 1U);
    pasteboard->copy("once");
    tick();
    EXPECT_EQ(reported, std::vector<std::string>{"once"});

    manager->stop();
    EXPECT_EQ(scheduler->pendingCount(), 0U);
    pasteboard->copy("while stopped");
    tick();
    manager->applyRemoteText("ignored");
    mainQueue->runPending();
    EXPECT_EQ(pasteboard->contents, "while stopped");
    EXPECT_EQ(reported.size(), 1U);
}

TEST_F(ClipboardManagerTest, AStopBeforeQueuedWorkRunsCancelsIt)
{
    manager->start();
    mainQueue->runPending();
    manager->applyRemoteText("late");
    pasteboard->copy("copied");
    scheduler->advance(ClipboardManager::pollInterval);
    managerQueue->runPending();
    manager->stop();
    mainQueue->runPending();
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(pasteboard->contents, "copied");
}

// syncNow from other threads, with the main queue on a thread of its own.
TEST(ClipboardManagerThreads, SyncNowWaitsForTheMainQueueButNeverDeadlocksOnIt)
{
    auto pasteboard = std::make_shared<ManagerTestPasteboard>();
    auto mainQueue = std::make_shared<ThreadedMainQueue>();
    auto scheduler = std::make_shared<FakeScheduler>(std::make_shared<FakeClock>());
    auto manager = ClipboardManager::create(mainQueue, pasteboard, scheduler, mainQueue);
    manager->start();
    runSync(*mainQueue, [&] { pasteboard->copy("text"); });

    // From a plain thread while the main queue is free: it waits and answers.
    std::atomic<int> calls{0};
    manager->setOnLocalClipboardChanged([&](const std::string&) { ++calls; });
    EXPECT_TRUE(manager->syncNow(true));
    EXPECT_EQ(calls.load(), 1);

    // On the main queue itself, from inside its handler.
    bool nested = false;
    manager->setOnLocalClipboardChanged([&](const std::string&) {
        if (calls.fetch_add(1) == 1) {
            nested = manager->syncNow(true);
        }
    });
    EXPECT_TRUE(manager->syncNow(true));
    EXPECT_TRUE(nested);

    // The handler waits for a thread that calls syncNow: that call must not wait for the
    // handler. The check it asked for still runs once the handler returns.
    std::atomic<int> handled{0};
    std::promise<void> later;
    manager->setOnLocalClipboardChanged([&](const std::string&) {
        if (handled.fetch_add(1) == 0) {
            EXPECT_FALSE(std::async(std::launch::async, [&] { return manager->syncNow(true); }).get());
        } else {
            later.set_value();
        }
    });
    runSync(*mainQueue, [&] { manager->syncNow(true); });
    later.get_future().wait();
    runSync(*mainQueue, [] {}); // the handler has returned: nothing it uses outlives the test
    EXPECT_EQ(handled.load(), 2);
    manager->stop();
}

} // namespace
} // namespace zr
