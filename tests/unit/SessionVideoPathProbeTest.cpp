/*
 * Connects a pair of engines while a recording probe is installed, then checks what the probe was
 * told. The sink's callbacks file step timings, capture times and decode times under one mutex
 * while the engines run. The test waits for three decoded pictures, lets the pair go out of scope,
 * removes the sink and only then compares the records.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <mutex>
#include <vector>

#include "Support/VideoPathProbe.h"
#include "support/EnginePair.h"

namespace zr {
namespace {

using test::EnginePair;

class RecordingSink final : public videoprobe::Sink {
public:
    void step(videoprobe::Step which, videoprobe::TimePoint begin, videoprobe::TimePoint end) override
    {
        std::lock_guard lock(mutex);
        // A step outside stepCount makes at() throw instead of writing past the array.
        ++steps.at(static_cast<std::size_t>(which));
        // Once set this stays set, so a single step that ends before it begins fails the whole
        // run.
        backwards = backwards || end < begin;
    }
    void frameSent(std::uint32_t sequence, videoprobe::TimePoint captured) override
    {
        std::lock_guard lock(mutex);
        sent[sequence] = captured;
    }
    void frameDecoded(std::uint32_t sequence, videoprobe::TimePoint at) override
    {
        std::lock_guard lock(mutex);
        decoded.emplace_back(sequence, at);
    }
    std::size_t decodedCount()
    {
        std::lock_guard lock(mutex);
        return decoded.size();
    }

    std::mutex mutex;
    std::array<int, videoprobe::stepCount> steps{};
    bool backwards = false;
    std::map<std::uint32_t, videoprobe::TimePoint> sent;
    std::vector<std::pair<std::uint32_t, videoprobe::TimePoint>> decoded;
};

// What the end-to-end benchmark relies on: each picture the controller decodes is matched,
// by its sequence number, to the capture time the host reported for it, and every step of
// the path is timed.
TEST(SessionVideoPathProbe, MatchesEachDecodedPictureToItsCaptureAndTimesEveryStep)
{
    RecordingSink sink;
    videoprobe::install(&sink);
    {
        // The inner scope destroys the pair before the sink is uninstalled, so the engines never
        // outlive the probe they report to.
        EnginePair pair;
        pair.trustController();
        pair.controller.engine->connect(pair.address());
        ASSERT_TRUE(pair.connected());
        ASSERT_TRUE(pair.until([&] { return sink.decodedCount() >= 3; }));
    }
    videoprobe::install(nullptr);

    std::lock_guard lock(sink.mutex);
    for (const auto& [sequence, decodedAt] : sink.decoded) {
        SCOPED_TRACE(sequence);
        const auto sent = sink.sent.find(sequence);
        ASSERT_NE(sent, sink.sent.end());
        // A default time point is the clock's epoch and could pass the comparison below, so it is
        // ruled out first.
        EXPECT_NE(sent->second, videoprobe::TimePoint{});
        EXPECT_LT(sent->second, decodedAt);
    }
    for (std::size_t step = 0; step < sink.steps.size(); ++step) {
        EXPECT_GT(sink.steps.at(step), 0) << "step " << step;
    }
    EXPECT_FALSE(sink.backwards);
}

} // namespace
} // namespace zr
