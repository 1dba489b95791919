/*
 * Keeps one numbered picture under a mutex and notifies observers after releasing it, so an
 * observer can call latest() without deadlock.
 */
#include "Capture/LatestPicture.h"

#include <algorithm>

namespace zr {

void LatestPicture::replace(const Picture& picture)
{
    latest_.picture = picture;
    ++latest_.number;
}

void LatestPicture::set(const Picture& picture)
{
    {
        MutexLock lock(mutex_);
        replace(picture);
    }
    observers_.notify(picture);
}

bool LatestPicture::offer(std::uint64_t source, const Picture& picture)
{
    {
        MutexLock lock(mutex_);
        // A refused picture changes neither the number nor the observers.
        if (closedThrough_ && source <= *closedThrough_) {
            return false;
        }
        replace(picture);
    }
    observers_.notify(picture);
    return true;
}

void LatestPicture::closeSources(std::uint64_t source)
{
    MutexLock lock(mutex_);
    // The mark only rises: closing 3 after 5 leaves it at 5.
    closedThrough_ = std::max(closedThrough_.value_or(0), source);
}

LatestPicture::Picture LatestPicture::value() const
{
    MutexLock lock(mutex_);
    return latest_.picture;
}

LatestPicture::Entry LatestPicture::latest() const
{
    MutexLock lock(mutex_);
    return latest_;
}

} // namespace zr
