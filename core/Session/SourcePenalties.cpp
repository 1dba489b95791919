/*
 * Turns where a connection comes from into a text key and keeps two in-memory ledgers on such
 * keys. One adds up owed time and strikes for a source and its wider network; the other counts
 * passphrase checks in sliding one-minute windows. Both take the time from the caller, so nothing
 * runs on a timer: lapsed entries are ignored or dropped when a later call meets them. The key
 * functions depend on each other, since networkOfSource parses the forms that sourceKeyOfAddress
 * writes.
 */
#include "Session/SourcePenalties.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace zr {

namespace {

constexpr std::string_view tunnelPrefix = "relay/";

} // namespace

std::string sourceKeyOfAddress(std::string_view address)
{
    std::string text(address);
    if (const auto percent = text.find('%'); percent != std::string::npos) {
        text.resize(percent); // a link-local address's zone
    }
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) {
        return text; // IPv4 or not an address
    }
    // Ten zero bytes and two 0xff open an IPv4-mapped IPv6 address. The last four bytes are the
    // IPv4 address, so a peer gets one key whichever socket family reports it.
    constexpr std::array<unsigned char, 12> mappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mappedPrefix.begin(), mappedPrefix.end(), bytes.begin())) {
        char ipv4[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, bytes.data() + 12, ipv4, sizeof ipv4);
        return ipv4;
    }
    // Zeroing the low eight bytes and printing the result again gives all addresses of a /64,
    // however they were spelled, the same text.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    char prefix[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, bytes.data(), prefix, sizeof prefix);
    return std::string(prefix) + "/64";
}

std::string sourceKeyOfTunnel(std::string_view tunnelID)
{
    // A relay announces tunnel IDs of its own choosing; a longer one still names one party.
    constexpr std::size_t keptBytes = 128;
    return std::string(tunnelPrefix) + std::string(tunnelID.substr(0, keptBytes));
}

bool isRelayedSource(std::string_view source)
{
    return source.starts_with(tunnelPrefix);
}

std::string networkOfSource(std::string_view source)
{
    std::string text(source);
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
        bytes[3] = 0;
        char network[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, bytes.data(), network, sizeof network);
        return std::string(network) + "/24";
    }
    constexpr std::string_view slash64 = "/64";
    if (!text.ends_with(slash64)) {
        return {};
    }
    text.resize(text.size() - slash64.size());
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) {
        return {};
    }
    std::fill(bytes.begin() + 6, bytes.end(), 0);
    char network[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, bytes.data(), network, sizeof network);
    return std::string(network) + "/48";
}

SourcePenalties::SourcePenalties() : SourcePenalties(Policy{})
{
}

SourcePenalties::SourcePenalties(Policy policy) : policy_(policy)
{
}

Duration SourcePenalties::penaltyOf(Misdeed misdeed) const
{
    switch (misdeed) {
    case Misdeed::noAuth:
        return policy_.noAuth;
    case Misdeed::crowding:
        return policy_.crowding;
    case Misdeed::refusedFull:
        return policy_.refusedFull;
    }
    return policy_.noAuth;
}

SourcePenalties::Record& SourcePenalties::recordOf(const std::string& key, MonotonicTime now)
{
    auto found = records_.find(key);
    if (found == records_.end()) {
        // Room is made before the insertion: the new record owes nothing yet and would itself be
        // swept as already ended.
        makeRoom(now);
        found = records_.emplace(key, Record{now, now, 0}).first;
    }
    return found->second;
}

void SourcePenalties::penalise(const std::string& source, Misdeed misdeed, MonotonicTime now)
{
    const std::string network = networkOfSource(source);
    MutexLock lock(mutex_);
    Record& record = recordOf(source, now);
    // A new penalty starts where the old one ends, or now if nothing is owed, so penalties add up.
    // With the default policy five noAuth misdeeds at one moment owe 10 seconds, which is not
    // above the threshold; the sixth makes 12 and the source is refused.
    const MonotonicTime from = std::max(record.until, now);
    record.until = std::min(from + penaltyOf(misdeed), now + policy_.ceiling);
    for (Record* struck : {&record, network.empty() ? nullptr : &recordOf("net/" + network, now)}) {
        if (struck == nullptr) {
            continue;
        }
        // Strikes lapse together: one that comes after strikesUntil starts again at one, while one
        // before it renews the time for all the earlier ones.
        if (struck->strikesUntil <= now) {
            struck->strikes = 0;
        }
        ++struck->strikes;
        struck->strikesUntil = now + policy_.strikeMemory;
    }
}

bool SourcePenalties::isRefused(const std::string& source, MonotonicTime now)
{
    return owed(source, now) > policy_.threshold;
}

Duration SourcePenalties::owed(const std::string& source, MonotonicTime now)
{
    MutexLock lock(mutex_);
    const auto found = records_.find(source);
    if (found == records_.end() || found->second.until <= now) {
        return Duration::zero();
    }
    return found->second.until - now;
}

std::size_t SourcePenalties::strikesOf(const std::string& key, MonotonicTime now) const
{
    const auto found = records_.find(key);
    return found == records_.end() || found->second.strikesUntil <= now ? 0 : found->second.strikes;
}

bool SourcePenalties::hasStrikes(const std::string& source, MonotonicTime now) const
{
    const std::string network = networkOfSource(source);
    MutexLock lock(mutex_);
    const std::size_t sourceStrikes = isRelayedSource(source) ? 1 : policy_.sourceStrikes;
    return strikesOf(source, now) >= sourceStrikes
        || (!network.empty() && strikesOf("net/" + network, now) >= policy_.networkStrikes);
}

std::size_t SourcePenalties::trackedSources() const
{
    MutexLock lock(mutex_);
    return records_.size();
}

void SourcePenalties::makeRoom(MonotonicTime now)
{
    if (records_.size() < policy_.maxSources) {
        return;
    }
    const auto ends = [](const Record& record) { return std::max(record.until, record.strikesUntil); };
    std::erase_if(records_, [&](const auto& entry) { return ends(entry.second) <= now; });
    if (records_.size() < policy_.maxSources) {
        return;
    }
    // Every entry still runs: the one that would end first matters least.
    const auto first = std::min_element(records_.begin(), records_.end(), [&](const auto& a, const auto& b) {
        // On equal ends the entry with the earlier until goes. Of a source and its network struck
        // at the same moment that is the network, as penalise raises until on the source alone.
        return std::pair(ends(a.second), a.second.until) < std::pair(ends(b.second), b.second.until);
    });
    records_.erase(first);
}

bool ProofChecks::roomIn(std::deque<MonotonicTime>& times, std::size_t limit, MonotonicTime now)
{
    // Times are appended in call order, so the oldest is in front and the loop can stop at the
    // first one less than a minute old.
    while (!times.empty() && now - times.front() >= std::chrono::minutes(1)) {
        times.pop_front();
    }
    return times.size() < limit;
}

ProofChecks::Charge ProofChecks::mayCheck(const std::string& source, bool partyHasFailed, MonotonicTime now)
{
    MutexLock lock(mutex_);
    // The shared budget is spent first, by failed and new parties alike. Once 30 checks lie within
    // the minute, partyHasFailed and the narrower budgets decide.
    if (roomIn(host_, hostPerMinute, now)) {
        host_.push_back(now);
        return Charge::host;
    }
    if (partyHasFailed) {
        return Charge::none;
    }
    if (isRelayedSource(source)) {
        if (!roomIn(freshRelayed_, freshRelayedPerMinute, now)) {
            return Charge::none;
        }
        freshRelayed_.push_back(now);
        return Charge::freshRelayed;
    }
    // An address that is no address of a network counts as its own.
    std::string network = networkOfSource(source);
    if (network.empty()) {
        network = source;
    }
    // Tested before the network is looked up, so a spent fresh budget adds no entry to byNetwork_.
    if (!roomIn(fresh_, freshPerMinute, now)) {
        return Charge::none;
    }
    auto found = byNetwork_.find(network);
    if (found == byNetwork_.end()) {
        if (byNetwork_.size() >= maxNetworks) {
            std::erase_if(byNetwork_, [now](const auto& entry) {
                return entry.second.empty() || now - entry.second.back() >= std::chrono::minutes(1);
            });
        }
        if (byNetwork_.size() >= maxNetworks) {
            return Charge::none; // every network tracked checked lately: the fresh budget is spent anyway
        }
        found = byNetwork_.emplace(network, std::deque<MonotonicTime>{}).first;
    }
    if (!roomIn(found->second, perNetworkPerMinute, now)) {
        return Charge::none;
    }
    // Both lists get the same time, since refund looks for exactly that value in each.
    found->second.push_back(now);
    fresh_.push_back(now);
    return Charge::fresh;
}

// `at` must be the very `now` given to mayCheck, with the charge it returned, because the entry is
// found by equality. If it was already dropped for its age, there is nothing to give back.
void ProofChecks::refund(const std::string& source, Charge charge, MonotonicTime at)
{
    const auto giveBack = [at](std::deque<MonotonicTime>& times) {
        if (const auto found = std::find(times.begin(), times.end(), at); found != times.end()) {
            times.erase(found);
        }
    };
    MutexLock lock(mutex_);
    switch (charge) {
    case Charge::none:
        return;
    case Charge::host:
        giveBack(host_);
        return;
    case Charge::freshRelayed:
        giveBack(freshRelayed_);
        return;
    case Charge::fresh: {
        giveBack(fresh_);
        std::string network = networkOfSource(source);
        // The same fallback to the source itself as in mayCheck; without it a source that has no
        // network would keep its charge. An emptied list stays in the map until the sweep at
        // maxNetworks.
        if (const auto found = byNetwork_.find(network.empty() ? source : network); found != byNetwork_.end()) {
            giveBack(found->second);
        }
        return;
    }
    }
}

std::size_t ProofChecks::checkedWithinMinute(MonotonicTime now)
{
    MutexLock lock(mutex_);
    // roomIn is called here just to drop old times. byNetwork_ is left out of the sum, as its
    // checks are already in fresh_.
    roomIn(host_, hostPerMinute, now);
    roomIn(fresh_, freshPerMinute, now);
    roomIn(freshRelayed_, freshRelayedPerMinute, now);
    return host_.size() + fresh_.size() + freshRelayed_.size();
}

} // namespace zr
