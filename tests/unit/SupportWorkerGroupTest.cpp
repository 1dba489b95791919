#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>

#include "Support/WorkerGroup.h"

namespace zr {
namespace {

// Jobs of every size, back to back: each part runs exactly once, and run() returns only
// when all have finished (the counters live on the stack of one round, so a part running
// late would also trip the address sanitizer).
TEST(WorkerGroup, RunsEveryPartOnceAndReturnsWhenAllAreDone)
{
    constexpr int largest = 9;
    for (const int helpers : {0, 1, 3}) {
        WorkerGroup group(helpers);
        EXPECT_EQ(group.helpers(), helpers);
        for (int round = 0; round < 300; ++round) {
            const int count = round % (largest + 1);
            std::array<std::atomic<int>, largest> runs{};
            group.run(count, [&](int index) {
                std::this_thread::yield();
                runs.at(static_cast<std::size_t>(index)).fetch_add(1);
            });
            for (int index = 0; index < largest; ++index) {
                ASSERT_EQ(runs.at(static_cast<std::size_t>(index)).load(), index < count ? 1 : 0)
                    << helpers << " helpers, part " << index << " of " << count;
            }
        }
    }
}

} // namespace
} // namespace zr
