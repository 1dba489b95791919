#include "Support/Log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "Support/ThreadSafety.h"

namespace zr {

namespace {

LogLevel levelFromEnvironment()
{
    const char* value = std::getenv("ZR_LOG_LEVEL");
    return Log::parseLevel(value ? value : "", LogLevel::warning);
}

std::atomic<LogLevel>& thresholdCell()
{
    static std::atomic<LogLevel> cell{levelFromEnvironment()};
    return cell;
}

// One line at a time, so lines from several threads never interleave; a sink replaced is
// no longer in use once setSink() returns.
Mutex writeMutex;
Log::Sink sinkCell GUARDED_BY(writeMutex) = nullptr;

std::string_view levelName(LogLevel level)
{
    switch (level) {
    case LogLevel::debug:
        return "debug";
    case LogLevel::info:
        return "info";
    case LogLevel::warning:
        return "warning";
    case LogLevel::error:
        return "error";
    case LogLevel::off:
        break;
    }
    return "off";
}

} // namespace

bool Log::enabled(LogLevel level) const
{
    return level != LogLevel::off && level >= threshold();
}

void Log::write(LogLevel level, std::string_view text) const
{
    std::string line;
    line.reserve(text.size() + channel_.size() + 24);
    line.append("zorvane[").append(channel_).append("] ").append(levelName(level)).append(": ");
    // One entry is one line: a newline inside a text would let it forge another entry.
    for (const char c : text) {
        line.push_back(c == '\n' || c == '\r' ? ' ' : c);
    }
    line.push_back('\n');
    MutexLock lock(writeMutex);
    if (const Sink sink = sinkCell) {
        sink(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
}

LogLevel Log::threshold()
{
    return thresholdCell().load(std::memory_order_relaxed);
}

void Log::setThreshold(LogLevel level)
{
    thresholdCell().store(level, std::memory_order_relaxed);
}

Log::Sink Log::setSink(Sink sink)
{
    MutexLock lock(writeMutex);
    return std::exchange(sinkCell, sink);
}

LogLevel Log::parseLevel(std::string_view text, LogLevel fallback)
{
    for (const LogLevel level : {LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error, LogLevel::off}) {
        if (text == levelName(level)) {
            return level;
        }
    }
    return fallback;
}

} // namespace zr
