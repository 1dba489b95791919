#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "Models/VideoImage.h"
#include "Support/Observers.h"
#include "Support/ThreadSafety.h"

namespace zr {

// The newest decoded picture of the host's screen, where the decoder leaves it and the
// viewer takes it when it draws. A new picture replaces the one before, so the drawing side
// always gets the newest and never works through a backlog; none is a cleared picture. Safe
// from any thread. Each change is numbered, so that a reader keeps its place and learns
// whether something came since. Pictures of a source (a session) that was closed are refused:
// a picture decoded just before its session ended never shows after the end.
class LatestPicture {
public:
    using Picture = std::shared_ptr<const VideoImage>;
    using Observer = ObserverList<Picture>::Observer;
    struct Entry {
        Picture picture;
        std::uint64_t number = 0; // changes made so far; 0 before the first
    };

    LatestPicture() = default;
    LatestPicture(const LatestPicture&) = delete;
    LatestPicture& operator=(const LatestPicture&) = delete;

    // Replaces the picture, whichever source it comes from (none clears it).
    void set(const Picture& picture);
    // Replaces the picture with one of `source`, unless sources up to it were closed.
    // Whether it was taken.
    bool offer(std::uint64_t source, const Picture& picture);
    // From now on pictures of `source` and every source before it are refused.
    void closeSources(std::uint64_t source);

    Picture value() const;
    Entry latest() const;

    // The observer hears of each change after it was made, on the thread that made it, with
    // the picture of that change. Changes made on different threads may be heard out of
    // order: an observer that needs the newest reads latest().
    [[nodiscard]] Subscription subscribe(Observer observer) { return observers_.subscribe(std::move(observer)); }

private:
    void replace(const Picture& picture) REQUIRES(mutex_);

    mutable Mutex mutex_;
    Entry latest_ GUARDED_BY(mutex_);
    std::optional<std::uint64_t> closedThrough_ GUARDED_BY(mutex_);
    ObserverList<Picture> observers_;
};

} // namespace zr
