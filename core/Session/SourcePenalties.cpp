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
    constexpr std::array<unsigned char, 12> mappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mappedPrefix.begin(), mappedPrefix.end(), bytes.begin())) {
        char ipv4[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, bytes.data() + 12, ipv4, sizeof ipv4);
        return ipv4;
    }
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
    }
    return policy_.noAuth;
}

void SourcePenalties::penalise(const std::string& source, Misdeed misdeed, MonotonicTime now)
{
    MutexLock lock(mutex_);
    auto found = until_.find(source);
    if (found == until_.end()) {
        makeRoom(now);
        found = until_.emplace(source, now).first;
    }
    const MonotonicTime from = std::max(found->second, now);
    found->second = std::min(from + penaltyOf(misdeed), now + policy_.ceiling);
}

bool SourcePenalties::isRefused(const std::string& source, MonotonicTime now)
{
    return owed(source, now) > policy_.threshold;
}

Duration SourcePenalties::owed(const std::string& source, MonotonicTime now)
{
    MutexLock lock(mutex_);
    const auto found = until_.find(source);
    if (found == until_.end()) {
        return Duration::zero();
    }
    if (found->second <= now) {
        until_.erase(found);
        return Duration::zero();
    }
    return found->second - now;
}

std::size_t SourcePenalties::trackedSources() const
{
    MutexLock lock(mutex_);
    return until_.size();
}

void SourcePenalties::makeRoom(MonotonicTime now)
{
    if (until_.size() < policy_.maxSources) {
        return;
    }
    std::erase_if(until_, [now](const auto& entry) { return entry.second <= now; });
    if (until_.size() < policy_.maxSources) {
        return;
    }
    // Every entry still runs: the one that would end first matters least.
    const auto first = std::min_element(
        until_.begin(), until_.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    until_.erase(first);
}

} // namespace zr
