#include <gtest/gtest.h>

#include "Session/HandshakeSlots.h"
#include "Session/SourcePenalties.h"

namespace zr {
namespace {

using namespace std::chrono_literals;

TEST(SessionSourceKeys, AddressesCountAsTheirPartyDoes)
{
    struct Case {
        std::string address;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"}, // IPv4 on a dual-stack socket
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::9", "2001:db8:1:2::/64"}, // another address of the same /64
        {"2001:db8:1:3::9", "2001:db8:1:3::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        {"::1", "::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sourceKeyOfAddress(c.address), c.key) << c.address;
    }
    EXPECT_NE(sourceKeyOfTunnel("T-1"), sourceKeyOfTunnel("T-2"));
    EXPECT_TRUE(isRelayedSource(sourceKeyOfTunnel("T-1")));
    EXPECT_FALSE(isRelayedSource(sourceKeyOfAddress("192.0.2.7")));
    EXPECT_EQ(sourceKeyOfTunnel(std::string(100'000, 'T')).size(), sourceKeyOfTunnel(std::string(200, 'T')).size());

    // The wider network: an IPv4 /24, a /64's /48; none for a tunnel or what is no address.
    const std::vector<Case> networks = {
        {"192.0.2.7", "192.0.2.0/24"},
        {"2001:db8:1:2::/64", "2001:db8:1::/48"},
        {"2001:db8:1:ffff::/64", "2001:db8:1::/48"},
        {sourceKeyOfTunnel("T-1"), ""},
        {"not an address", ""},
    };
    for (const auto& c : networks) {
        EXPECT_EQ(networkOfSource(c.address), c.key) << c.address;
    }
}

// Fills `slots` with `perSource` places from each of `sources`, counting displacements.
struct Filled {
    std::vector<std::unique_ptr<HandshakeSlots::Slot>> held;
    std::map<std::string, int> displaced;
};

void fill(HandshakeSlots& slots, Filled& filled, const std::vector<std::string>& sources, int each, MonotonicTime at)
{
    for (const auto& source : sources) {
        for (int index = 0; index < each; ++index) {
            auto taken = slots.take(source, at, [&filled, source] { ++filled.displaced[source]; });
            ASSERT_TRUE(taken.slot) << source;
            filled.held.push_back(std::move(taken.slot));
        }
    }
}

TEST(SessionHandshakeSlots, ANewcomerTakesThePlaceOfTheSourceHoldingTheMost)
{
    const MonotonicTime start{};
    const auto slots = HandshakeSlots::create(8, 4, 5s);
    Filled filled;
    fill(*slots, filled, {"a"}, 4, start);
    fill(*slots, filled, {"b", "c"}, 2, start);
    // Full: the newcomer takes the oldest of "a", which holds four.
    auto newcomer = slots->take("n", start, [] {});
    ASSERT_TRUE(newcomer.slot);
    EXPECT_EQ(newcomer.displacedSource, "a");
    EXPECT_EQ(filled.displaced["a"], 1);
    EXPECT_EQ(slots->heldBy("a"), 3U);
    EXPECT_EQ(slots->inUse(), 8U);
    // The displaced place's own release frees nothing more.
    filled.held.front().reset();
    EXPECT_EQ(slots->inUse(), 8U);
    auto second = slots->take("m", start, [] {});
    ASSERT_TRUE(second.slot); // "a" still held three
    // Now a, b and c hold two each: one of them gains nothing from another while the
    // handshakes are young, and a fresh source still takes the oldest place of the three.
    EXPECT_FALSE(slots->take("b", start + 1s, [] {}).slot);
    auto fresh = slots->take("f", start + 1s, [] {});
    ASSERT_TRUE(fresh.slot);
    EXPECT_EQ(fresh.displacedSource, "a");
}

TEST(SessionHandshakeSlots, ASourceAtItsOwnLimitIsRefusedAndDisplacesNobody)
{
    const MonotonicTime start{};
    const auto slots = HandshakeSlots::create(64, 8, 5s);
    Filled filled;
    fill(*slots, filled, {"a"}, 8, start);
    EXPECT_FALSE(slots->take("a", start + 60s, [] {}).slot);
    EXPECT_TRUE(filled.displaced.empty());
    // Many sources of one place each: a fresh source waits for a stale handshake.
    const auto distinct = HandshakeSlots::create(4, 8, 5s);
    Filled each;
    fill(*distinct, each, {"p", "q", "r", "s"}, 1, start);
    EXPECT_FALSE(distinct->take("t", start + 1s, [] {}).slot);
    const auto stale = distinct->take("t", start + 5s, [] {});
    ASSERT_TRUE(stale.slot);
    EXPECT_EQ(stale.displacedSource, "p") << "the oldest goes first";
}

TEST(SessionSourcePenalties, MisdeedsAddUpToARefusalThatEnds)
{
    SourcePenalties::Policy policy;
    policy.noAuth = 2s;
    policy.crowding = 3s;
    policy.threshold = 10s;
    policy.ceiling = 30s;
    policy.maxSources = 3;
    SourcePenalties penalties(policy);
    const MonotonicTime start{};
    for (int index = 0; index < 5; ++index) {
        penalties.penalise("a", SourcePenalties::Misdeed::noAuth, start);
    }
    EXPECT_FALSE(penalties.isRefused("a", start)) << "10 s owed is not more than the threshold";
    penalties.penalise("a", SourcePenalties::Misdeed::crowding, start);
    EXPECT_TRUE(penalties.isRefused("a", start));
    EXPECT_FALSE(penalties.isRefused("b", start));
    EXPECT_FALSE(penalties.isRefused("a", start + 3s)) << "time served";
    for (int index = 0; index < 100; ++index) {
        penalties.penalise("a", SourcePenalties::Misdeed::crowding, start);
    }
    EXPECT_EQ(penalties.owed("a", start), Duration(30s)) << "the ceiling";
    EXPECT_EQ(penalties.owed("a", start + 31s), Duration::zero());
    // The table holds at most maxSources; the entry ending first goes.
    penalties.penalise("x", SourcePenalties::Misdeed::noAuth, start);
    penalties.penalise("y", SourcePenalties::Misdeed::crowding, start);
    penalties.penalise("z", SourcePenalties::Misdeed::crowding, start);
    penalties.penalise("w", SourcePenalties::Misdeed::crowding, start);
    EXPECT_LE(penalties.trackedSources(), 3U);
    EXPECT_EQ(penalties.owed("x", start), Duration::zero());
}

TEST(SessionSourcePenalties, StrikesCountForTheSourceAndFromSeveralForItsNetwork)
{
    SourcePenalties penalties;
    const MonotonicTime start{};
    EXPECT_FALSE(penalties.hasStrikes("192.0.2.1", start));
    penalties.penalise("192.0.2.1", SourcePenalties::Misdeed::refusedFull, start);
    EXPECT_FALSE(penalties.hasStrikes("192.0.2.1", start)) << "a person refused once at a full table";
    penalties.penalise("192.0.2.1", SourcePenalties::Misdeed::refusedFull, start);
    EXPECT_TRUE(penalties.hasStrikes("192.0.2.1", start));
    EXPECT_FALSE(penalties.hasStrikes("192.0.2.2", start)) << "one address's strikes do not mark the network";
    EXPECT_FALSE(penalties.isRefused("192.0.2.1", start)) << "strikes alone refuse nobody";
    penalties.penalise("192.0.2.4", SourcePenalties::Misdeed::crowding, start);
    EXPECT_TRUE(penalties.hasStrikes("192.0.2.200", start)) << "a network with three strikes";
    EXPECT_FALSE(penalties.hasStrikes("192.0.3.1", start));
    EXPECT_FALSE(penalties.hasStrikes("192.0.2.200", start + 60s)) << "strikes are forgotten";
    EXPECT_FALSE(penalties.hasStrikes("192.0.2.1", start + 60s));
    // Relayed parties have no network: each tunnel stands alone.
    for (int index = 0; index < 5; ++index) {
        penalties.penalise(sourceKeyOfTunnel("T-" + std::to_string(index)), SourcePenalties::Misdeed::noAuth, start);
    }
    EXPECT_FALSE(penalties.hasStrikes(sourceKeyOfTunnel("T-9"), start));
    EXPECT_TRUE(penalties.hasStrikes(sourceKeyOfTunnel("T-1"), start));
}

int allowed(ProofChecks::Charge charge)
{
    return charge != ProofChecks::Charge::none ? 1 : 0;
}

TEST(SessionProofChecks, AtMostSixtyAMinuteWhateverTheSupplyOfParties)
{
    ProofChecks checks;
    const MonotonicTime start{};
    int checked = 0;
    // A guesser with a fresh /64 of one /48 each time, and fresh relayed identities.
    for (int index = 0; index < 3000; ++index) {
        checked
            += allowed(checks.mayCheck("2001:db8:1:" + std::to_string(index) + "::/64", false, start + 10ms * index));
        checked
            += allowed(checks.mayCheck(sourceKeyOfTunnel("T-" + std::to_string(index)), false, start + 10ms * index));
    }
    // 30 from anyone, 2 more from the guesser's /48, 10 through the relay.
    EXPECT_EQ(checked, 30 + 2 + 10);
    // Another network's newcomer is still checked; one that failed before is not.
    EXPECT_TRUE(allowed(checks.mayCheck("192.0.2.5", false, start + 31s)));
    EXPECT_FALSE(allowed(checks.mayCheck("198.51.100.5", true, start + 31s)));
    // The right passphrase gives its check back, however often it comes.
    for (int index = 0; index < 10; ++index) {
        const auto charge = checks.mayCheck("192.0.2.6", false, start + 31s);
        ASSERT_EQ(charge, ProofChecks::Charge::fresh);
        checks.refund("192.0.2.6", charge, start + 31s);
    }
    // Many networks: the fresh budget ends at 20 a minute.
    for (int index = 0; index < 100; ++index) {
        checked += allowed(checks.mayCheck("10.0." + std::to_string(index) + ".1", false, start + 32s));
    }
    EXPECT_EQ(checked + 1, 60);
    EXPECT_EQ(checks.checkedWithinMinute(start + 32s), 60U);
    // A minute on, the host's own 30 are there again.
    EXPECT_EQ(checks.mayCheck("2001:db8:1:1::/64", true, start + 61s), ProofChecks::Charge::host);
}

} // namespace
} // namespace zr
