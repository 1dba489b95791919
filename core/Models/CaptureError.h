/*
 * Defines the exception for failed screen capture: callers branch on code() and log what(), and
 * the named factories are the way to make one.
 */
#pragma once

#include <exception>
#include <string>

namespace zr {

// Failures of screen capture. what() is the fixed English description.
class CaptureError : public std::exception {
public:
    enum class Code { streamFailed, permissionDenied, noDisplayFound };

    static CaptureError streamFailed(std::string message);
    static CaptureError permissionDenied();
    static CaptureError noDisplayFound();

    Code code() const { return code_; }
    const std::string& message() const { return message_; } // streamFailed's message
    // The pointer leads into description_, so it must not be used after the exception object is
    // gone.
    const char* what() const noexcept override { return description_.c_str(); }

private:
    CaptureError(Code code, std::string message, std::string description);

    Code code_;
    std::string message_;
    std::string description_;
};

} // namespace zr
