#include <gtest/gtest.h>

#include <algorithm>

#include "Session/HandshakeSlots.h"

namespace zr {
namespace {

using namespace std::chrono_literals;

TEST(SessionHandshakeSlotsPlaces, APlaceComesBackOnceWhicheverWayItIsLetGo)
{
    const MonotonicTime start{};
    const auto slots = HandshakeSlots::create(4, 2, 5s);
    auto first = slots->take("a", start, [] {}).slot;
    auto second = slots->take("a", start, [] {}).slot;
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(slots->take("a", start, [] {}).slot) << "two per source";
    EXPECT_EQ(slots->heldBy("a"), 2U);

    // Released by hand, then again when the slot goes: counted back once.
    first->release();
    first->release();
    EXPECT_EQ(slots->heldBy("a"), 1U);
    first.reset();
    EXPECT_EQ(slots->inUse(), 1U);
    // Released by the slot going away.
    second.reset();
    EXPECT_EQ(slots->inUse(), 0U);
    EXPECT_EQ(slots->heldBy("a"), 0U);
    // The source's places are its own again.
    auto again = slots->take("a", start, [] {}).slot;
    EXPECT_TRUE(again);

    // A slot that outlives its places lets go of nothing.
    auto orphan = HandshakeSlots::create(1, 1, 5s)->take("b", start, [] {}).slot;
    ASSERT_TRUE(orphan);
    orphan->release();
    orphan.reset();
}

// When every place is taken: who gives its place up to a newcomer, by how many more the
// holder has and how long its oldest handshake has run.
TEST(SessionHandshakeSlotsPlaces, ANewcomerDisplacesOnlyByTwoMoreOrByOneMoreAndAStaleHandshake)
{
    struct Case {
        const char* name;
        int holderPlaces; // the source holding the most, taken first (oldest)
        int newcomerPlaces; // the newcomer's own, taken after
        Duration age; // how long after the first place the newcomer comes
        bool displaces;
    };
    const std::vector<Case> cases = {
        {"two more, young", 3, 1, 0s, true},
        {"one more, young", 2, 1, 4s, false},
        {"one more, at the stale age", 2, 1, 5s, true},
        {"one more, older", 2, 1, 60s, true},
        {"as many, stale", 2, 2, 60s, false},
        {"one more than none, young", 1, 0, 4s, false},
        {"two more than none, young", 2, 0, 0s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MonotonicTime start{};
        const auto total = static_cast<std::size_t>(c.holderPlaces + c.newcomerPlaces);
        const auto slots = HandshakeSlots::create(total, 8, 5s);
        std::vector<std::unique_ptr<HandshakeSlots::Slot>> held;
        std::vector<int> displaced(total, 0);
        for (int index = 0; index < c.holderPlaces; ++index) {
            const auto onDisplaced = [&displaced, index] { ++displaced[static_cast<std::size_t>(index)]; };
            held.push_back(slots->take("holder", start + std::chrono::milliseconds(index), onDisplaced).slot);
        }
        for (int index = 0; index < c.newcomerPlaces; ++index) {
            held.push_back(slots->take("newcomer", start + 1s, [] {}).slot);
        }
        ASSERT_EQ(slots->inUse(), total);

        auto taken = slots->take("newcomer", start + c.age, [] {});
        EXPECT_EQ(static_cast<bool>(taken.slot), c.displaces);
        if (c.displaces) {
            EXPECT_EQ(taken.displacedSource, "holder");
            EXPECT_EQ(displaced[0], 1) << "the holder's oldest place goes";
            EXPECT_EQ(std::count(displaced.begin(), displaced.end(), 1), 1);
            EXPECT_EQ(slots->heldBy("holder"), static_cast<std::size_t>(c.holderPlaces - 1));
            EXPECT_EQ(slots->inUse(), total);
        } else {
            EXPECT_FALSE(taken.displacedSource.has_value());
            EXPECT_EQ(std::count(displaced.begin(), displaced.end(), 0), static_cast<long>(total));
            EXPECT_EQ(slots->inUse(), total);
        }
    }
}

TEST(SessionHandshakeSlotsPlaces, StrikesDecideWhoKeepsAPlaceAtAFullTable)
{
    const MonotonicTime start{};
    const auto struck = [](const std::string& source) { return source.starts_with("struck"); };
    const auto slots = HandshakeSlots::create(4, 8, 5s);
    std::vector<std::unique_ptr<HandshakeSlots::Slot>> held;
    std::vector<int> displaced(4, 0);
    for (int index = 0; index < 4; ++index) {
        // The struck ones first: past half the places they may be dropped early.
        const std::string source = index < 2 ? "struck-" + std::to_string(index) : "fine-" + std::to_string(index);
        auto taken = slots->take(
            source, start, [&displaced, index] { ++displaced[static_cast<std::size_t>(index)]; }, struck);
        ASSERT_TRUE(taken.slot);
        held.push_back(std::move(taken.slot));
    }
    // A newcomer with strikes is refused at the full table, and displaces nobody.
    auto refused = slots->take(
        "struck-new", start, [] {}, struck);
    EXPECT_FALSE(refused.slot);
    EXPECT_EQ(refused.refusal, HandshakeSlots::Refusal::full);
    // One without takes a struck party's place at once, young as it is.
    auto newcomer = slots->take(
        "fine-new", start, [] {}, struck);
    ASSERT_TRUE(newcomer.slot);
    ASSERT_TRUE(newcomer.displacedSource.has_value());
    EXPECT_TRUE(newcomer.displacedSource->starts_with("struck"));
    EXPECT_EQ(displaced[2] + displaced[3], 0) << "a party without strikes keeps its young place";
    // A handshake that has answered its challenge is never displaced, however old.
    held[2]->markAnswered();
    held[3]->markAnswered();
    newcomer.slot->markAnswered();
    auto next = slots->take(
        "fine-next", start, [] {}, struck);
    ASSERT_TRUE(next.slot) << "the last struck place goes";
    next.slot->markAnswered();
    const auto late = slots->take(
        "fine-late", start + 60s, [] {}, struck);
    EXPECT_FALSE(late.slot);
    EXPECT_EQ(late.refusal, HandshakeSlots::Refusal::full);
    EXPECT_EQ(displaced[2] + displaced[3], 0);
}

TEST(SessionHandshakeSlotsPlaces, PastHalfTheTableAStruckNewcomerIsRefusedAtRandom)
{
    const MonotonicTime start{};
    const auto slots = HandshakeSlots::create(64, 64, 5s);
    std::vector<std::unique_ptr<HandshakeSlots::Slot>> held;
    const auto always = [](const std::string&) { return true; };
    const auto never = [](const std::string&) { return false; };
    int earlyDrops = 0;
    for (int index = 0; index < 400 && slots->inUse() < 64; ++index) {
        auto taken = slots->take(
            "struck", start, [] {}, always);
        if (taken.slot) {
            held.push_back(std::move(taken.slot));
        } else {
            EXPECT_EQ(taken.refusal, HandshakeSlots::Refusal::earlyDrop);
            EXPECT_GE(slots->inUse(), 32U) << "nobody is dropped early below half the places";
            ++earlyDrops;
        }
    }
    EXPECT_GT(earlyDrops, 0);
    held.resize(40);
    EXPECT_EQ(slots->inUse(), 40U);
    for (int index = 0; index < 20; ++index) {
        auto taken = slots->take(
            "fine-" + std::to_string(index), start, [] {}, never);
        EXPECT_TRUE(taken.slot) << "a newcomer without strikes is never dropped early";
        held.push_back(std::move(taken.slot));
    }
}

TEST(SessionHandshakeSlotsPlaces, TheDisplacedHandshakeIsToldOutsideTheLock)
{
    // The owner's close of the displaced connection may come straight back to the places.
    const MonotonicTime start{};
    const auto slots = HandshakeSlots::create(2, 8, 5s);
    std::unique_ptr<HandshakeSlots::Slot> victim;
    std::size_t seenInUse = 0;
    std::size_t seenHeld = 0;
    const auto closeVictim = [&] {
        seenInUse = slots->inUse();
        seenHeld = slots->heldBy("a");
        victim.reset(); // its own slot is let go of from inside the notice
    };
    victim = slots->take("a", start, closeVictim).slot;
    auto other = slots->take("a", start, [] {}).slot;
    auto newcomer = slots->take("n", start, [] {});
    ASSERT_TRUE(newcomer.slot);
    EXPECT_EQ(seenInUse, 2U) << "the newcomer holds the place when the notice runs";
    EXPECT_EQ(seenHeld, 1U);
    EXPECT_FALSE(victim);
    EXPECT_EQ(slots->inUse(), 2U) << "the displaced slot's release gives back nothing more";
}

} // namespace
} // namespace zr
