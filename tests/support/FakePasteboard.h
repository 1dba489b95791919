#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "Models/Pasteboard.h"

namespace zr::test {

// A clipboard in memory. Counts the reads of its change count, which a clipboard manager
// makes at every poll, so that a test can tell that a poll has run.
class FakePasteboard final : public Pasteboard {
public:
    std::int64_t changeCount() override
    {
        std::lock_guard lock(mutex_);
        ++countReads_;
        return count_;
    }
    std::optional<std::string> text() override
    {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void setText(const std::string& text) override
    {
        std::lock_guard lock(mutex_);
        value_ = text;
        ++count_;
    }

    // What the test reads without counting as a poll.
    std::int64_t writes() const
    {
        std::lock_guard lock(mutex_);
        return count_;
    }
    std::int64_t countReads() const
    {
        std::lock_guard lock(mutex_);
        return countReads_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> value_;
    std::int64_t count_ = 0;
    std::int64_t countReads_ = 0;
};

} // namespace zr::test
