#pragma once

#include <chrono>
#include <compare>

namespace zr {

// A point in time kept the way stored files and peers count it: seconds, with fraction,
// since 1 January 2001 00:00:00 UTC. Keeping the double itself makes file round trips exact.
class Date {
public:
    // Seconds between 1970-01-01 and 2001-01-01.
    static constexpr double referenceDateOffset = 978'307'200.0;

    constexpr Date() = default;

    static constexpr Date fromSecondsSince2001(double seconds) { return Date(seconds); }
    static constexpr Date fromSecondsSince1970(double seconds) { return Date(seconds - referenceDateOffset); }
    static Date fromSystemTime(std::chrono::system_clock::time_point time);
    // The wall-clock time now; components take a Clock instead so that tests control time.
    static Date now();

    constexpr double secondsSince2001() const { return seconds_; }
    constexpr double secondsSince1970() const { return seconds_ + referenceDateOffset; }
    std::chrono::system_clock::time_point systemTime() const;

    constexpr Date operator+(double seconds) const { return Date(seconds_ + seconds); }
    constexpr Date operator-(double seconds) const { return Date(seconds_ - seconds); }
    constexpr double operator-(Date other) const { return seconds_ - other.seconds_; }

    // NOLINTNEXTLINE(modernize-use-nullptr): clang-tidy 14 misreads the defaulted comparison
    constexpr auto operator<=>(const Date&) const = default;

private:
    constexpr explicit Date(double seconds) : seconds_(seconds) { }

    double seconds_ = 0;
};

} // namespace zr
