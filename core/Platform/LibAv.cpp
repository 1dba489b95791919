#include "Platform/LibAv.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <utility>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace zr::av {

namespace {

// libav's last error-level message on this thread: its return codes are often only
// "Generic error in an external library", while the message says what was wrong.
thread_local std::string lastLoggedError;

std::atomic<bool> printLibavLog{false};

void keepErrors(void* context, int level, const char* format, va_list arguments)
{
    if (level <= AV_LOG_ERROR) {
        char line[512] = {};
        int printPrefix = 0; // no "[name @ address]" in front
        va_list copy;
        va_copy(copy, arguments);
        av_log_format_line2(context, level, format, copy, line, sizeof line, &printPrefix);
        va_end(copy);
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
            text.pop_back();
        }
        if (!text.empty()) {
            lastLoggedError = std::move(text);
        }
    }
    if (printLibavLog) {
        av_log_default_callback(context, level, format, arguments);
    }
}

} // namespace

std::string errorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

std::string takeLastLoggedError()
{
    return std::exchange(lastLoggedError, std::string());
}

std::string failureText(int code)
{
    std::string text = errorText(code);
    const std::string said = takeLastLoggedError();
    if (!said.empty()) {
        text.append(" (").append(said).append(")");
    }
    return text;
}

void configureLogging()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Corrupt input is expected on the decoding side (the peer's bytes); its complaints are
        // not ours to print. Errors are still kept, so our own log can say why an open failed.
        printLibavLog = std::getenv("ZR_AV_LOG") != nullptr;
        av_log_set_level(printLibavLog ? AV_LOG_VERBOSE : AV_LOG_QUIET);
        av_log_set_callback(&keepErrors);
    });
}

} // namespace zr::av
