/*
 * Swaps the log sink for one that appends to a process-wide list, and puts the former sink and
 * threshold back on destruction. A mutex guards the list, as lines may be logged on one thread
 * while another reads them.
 */
#include "LogCapture.h"

#include <mutex>

namespace zr::test {

namespace {

std::mutex linesMutex;
std::vector<std::string> capturedLines;

void keep(std::string_view line)
{
    std::lock_guard lock(linesMutex);
    capturedLines.emplace_back(line);
}

} // namespace

LogCapture::LogCapture(LogLevel level) : previousLevel_(Log::threshold())
{
    {
        // Emptied before the sink is set, so no new line is lost.
        std::lock_guard lock(linesMutex);
        capturedLines.clear();
    }
    previousSink_ = Log::setSink(&keep);
    Log::setThreshold(level);
}

LogCapture::~LogCapture()
{
    Log::setSink(previousSink_);
    Log::setThreshold(previousLevel_);
}

std::vector<std::string> LogCapture::lines() const
{
    std::lock_guard lock(linesMutex);
    return capturedLines;
}

bool LogCapture::contains(std::initializer_list<std::string_view> pieces) const
{
    // Searches a copy, so logging is not blocked meanwhile.
    for (const std::string& line : lines()) {
        bool all = true;
        for (const std::string_view piece : pieces) {
            all = all && line.find(piece) != std::string::npos;
        }
        if (all) {
            return true;
        }
    }
    return false;
}

} // namespace zr::test
