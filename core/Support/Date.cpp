#include "Support/Date.h"

namespace zr {

Date Date::fromSystemTime(std::chrono::system_clock::time_point time)
{
    const std::chrono::duration<double> sinceEpoch = time.time_since_epoch();
    return fromSecondsSince1970(sinceEpoch.count());
}

Date Date::now()
{
    return fromSystemTime(std::chrono::system_clock::now());
}

std::chrono::system_clock::time_point Date::systemTime() const
{
    const std::chrono::duration<double> sinceEpoch(secondsSince1970());
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch));
}

}  // namespace zr
