#include "Platform/LibAv.h"

#include <cstdlib>
#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace zr::av {

std::string errorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

void configureLogging()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Corrupt input is expected on the decoding side (the peer's bytes); its complaints are
        // not ours to print.
        av_log_set_level(std::getenv("ZR_AV_LOG") != nullptr ? AV_LOG_VERBOSE : AV_LOG_QUIET);
    });
}

} // namespace zr::av
