#pragma once

#include <string>
#include <vector>

#include "Support/Log.h"

namespace zr::test {

// While alive, every log line (at `level` and above) is kept here instead of going to stderr.
// One at a time per process.
class LogCapture {
public:
    explicit LogCapture(LogLevel level = LogLevel::debug);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // Whether some line contains every one of the given pieces.
    bool contains(std::initializer_list<std::string_view> pieces) const;

private:
    LogLevel previousLevel_;
    Log::Sink previousSink_;
};

} // namespace zr::test
