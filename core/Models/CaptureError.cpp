/*
 * Builds the capture errors through one factory per failure, each pairing its code with a fixed
 * English description.
 */
#include "Models/CaptureError.h"

#include <utility>

namespace zr {

CaptureError::CaptureError(Code code, std::string message, std::string description)
    : code_(code)
    , message_(std::move(message))
    , description_(std::move(description))
{
}

CaptureError CaptureError::streamFailed(std::string message)
{
    // The description copies the message, so it must be built before the message is moved into the
    // result.
    std::string description = "ScreenCaptureKit stream failed: " + message;
    return {Code::streamFailed, std::move(message), std::move(description)};
}

CaptureError CaptureError::permissionDenied()
{
    return {Code::permissionDenied, {}, "Screen Recording permission is not granted."};
}

CaptureError CaptureError::noDisplayFound()
{
    return {Code::noDisplayFound, {}, "No active macOS display available to capture."};
}

} // namespace zr
