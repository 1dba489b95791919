#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "Models/VideoImage.h"

namespace zr::viewer {

// The one picture waiting to be drawn. A new picture replaces one not drawn yet, so the
// drawing side always gets the newest and never works through a backlog. A cleared picture
// (none) is handed over like a picture. Safe between the GUI and the render thread.
class LatestFrameSlot {
public:
    void offer(std::shared_ptr<const VideoImage> picture)
    {
        std::lock_guard lock(mutex_);
        waiting_ = std::move(picture);
        hasWaiting_ = true;
        ++offered_;
    }

    // Whether something was waiting; `picture` gets it (none for a cleared picture).
    bool take(std::shared_ptr<const VideoImage>& picture)
    {
        std::lock_guard lock(mutex_);
        if (!hasWaiting_) {
            return false;
        }
        picture = std::move(waiting_);
        waiting_.reset();
        hasWaiting_ = false;
        ++taken_;
        return true;
    }

    std::uint64_t offered() const
    {
        std::lock_guard lock(mutex_);
        return offered_;
    }
    std::uint64_t taken() const
    {
        std::lock_guard lock(mutex_);
        return taken_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const VideoImage> waiting_;
    bool hasWaiting_ = false;
    std::uint64_t offered_ = 0;
    std::uint64_t taken_ = 0;
};

} // namespace zr::viewer
