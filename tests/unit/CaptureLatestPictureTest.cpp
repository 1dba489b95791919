// The one-picture slot between the decoder and the viewer: the newest picture replaces the
// one before, each change is numbered, a closed source's pictures are refused; and all of it
// holds with the decoder's threads putting while the viewer reads and stops listening.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "Capture/LatestPicture.h"
#include "support/Sync.h"

namespace zr {
namespace {

std::shared_ptr<const VideoImage> picture(int width)
{
    auto image = std::make_shared<VideoImage>();
    image->width = width;
    image->height = 1;
    return image;
}

TEST(LatestPicture, TheNewestReplacesTheOthersAndEachChangeIsNumbered)
{
    LatestPicture slot;
    EXPECT_EQ(slot.latest().number, 0U);
    EXPECT_FALSE(slot.value());
    for (int width = 1; width <= 5; ++width) {
        slot.set(picture(width));
    }
    auto entry = slot.latest();
    ASSERT_TRUE(entry.picture);
    EXPECT_EQ(entry.picture->width, 5); // nothing older is left behind
    EXPECT_EQ(entry.number, 5U);
    // A cleared picture is a change too.
    slot.set(nullptr);
    entry = slot.latest();
    EXPECT_FALSE(entry.picture);
    EXPECT_EQ(entry.number, 6U);
}

TEST(LatestPicture, AClosedSourceAndTheOnesBeforeItAreRefused)
{
    LatestPicture slot;
    EXPECT_TRUE(slot.offer(3, picture(3)));
    slot.closeSources(3);
    for (const std::uint64_t source : {1U, 3U}) {
        EXPECT_FALSE(slot.offer(source, picture(9))) << source;
    }
    slot.closeSources(2); // closing an earlier one reopens nothing
    EXPECT_FALSE(slot.offer(3, picture(9)));
    EXPECT_EQ(slot.value()->width, 3);
    EXPECT_EQ(slot.latest().number, 1U);
    EXPECT_TRUE(slot.offer(4, picture(4)));
    slot.set(nullptr); // whatever the sources
    EXPECT_FALSE(slot.value());
}

TEST(LatestPicture, ThreadsPutWhileAReaderFollowsAndTheSourceCloses)
{
    LatestPicture slot;
    constexpr int threads = 4;
    constexpr int perThread = 2000;
    std::atomic<int> taken{0};
    std::atomic<bool> closed{false};
    std::atomic<int> takenAfterClose{0};
    std::vector<std::thread> putters;
    for (int thread = 0; thread < threads; ++thread) {
        putters.emplace_back([&, thread] {
            for (int index = 0; index < perThread; ++index) {
                const bool closedBefore = closed.load();
                if (slot.offer(1, picture(thread * perThread + index + 1))) {
                    ++taken;
                    takenAfterClose += closedBefore ? 1 : 0;
                }
            }
        });
    }
    std::atomic<bool> stop{false};
    std::atomic<bool> backwards{false};
    std::thread reader([&] {
        std::uint64_t last = 0;
        for (int round = 0; round < 1'000'000 && !stop; ++round) {
            const auto entry = slot.latest();
            backwards = backwards || entry.number < last || (entry.number > 0 && !entry.picture);
            last = entry.number;
        }
    });
    ASSERT_TRUE(test::eventually([&] { return taken.load() >= perThread; }));
    slot.closeSources(1);
    closed = true;
    const auto atClose = slot.latest().number;
    for (auto& putter : putters) {
        putter.join();
    }
    stop = true;
    reader.join();
    EXPECT_FALSE(backwards);
    EXPECT_EQ(takenAfterClose.load(), 0);
    EXPECT_EQ(slot.latest().number, atClose); // nothing came in after the close
    EXPECT_EQ(slot.latest().number, static_cast<std::uint64_t>(taken.load()));
}

TEST(LatestPicture, AnObserverThatStoppedIsNeverCalledAgainWhileAnotherThreadPuts)
{
    LatestPicture slot;
    std::atomic<int> heard{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> calledAfterStop{false};
    Subscription subscription = slot.subscribe([&](const LatestPicture::Picture& image) {
        calledAfterStop = calledAfterStop || stopped.load();
        heard += image ? 1 : 0;
    });
    std::atomic<bool> done{false};
    std::thread decoder([&] {
        for (int index = 0; index < 10'000'000 && !done; ++index) {
            slot.set(picture(index + 1));
        }
    });
    ASSERT_TRUE(test::eventually([&] { return heard.load() >= 100; }));
    subscription.reset(); // waits for a call running on the decoder's thread
    stopped = true;
    const int atStop = heard.load();
    ASSERT_TRUE(test::eventually([&] { return slot.latest().number > static_cast<std::uint64_t>(atStop) + 100; }));
    done = true;
    decoder.join();
    EXPECT_FALSE(calledAfterStop);
    EXPECT_EQ(heard.load(), atStop);
}

} // namespace
} // namespace zr
