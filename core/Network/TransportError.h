#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "Support/Error.h"

namespace zr {

// Failures a transport detects itself. what() is the fixed English description.
class TransportError : public std::exception {
public:
    enum class Code { frameTooLarge, connectionFailed, invalidHeader, closed, sendBudgetExceeded };

    static TransportError frameTooLarge(std::int64_t length);
    static TransportError connectionFailed(std::string text);
    static TransportError invalidHeader();
    static TransportError closed();
    // The peer does not read what is sent to it: `length` bytes would wait to be written.
    static TransportError sendBudgetExceeded(std::int64_t length);

    Code code() const { return code_; }
    // The offending payload length of frameTooLarge, the bytes waiting of sendBudgetExceeded.
    std::int64_t length() const { return length_; }
    // The text of connectionFailed.
    const std::string& text() const { return text_; }

    const char* what() const noexcept override { return description_.c_str(); }

private:
    TransportError(Code code, std::int64_t length, std::string text, std::string description);

    Code code_;
    std::int64_t length_;
    std::string text_;
    std::string description_;
};

// Whether a transport closed with `error` because its peer did not read what it was sent.
bool closedForNotReading(const std::optional<Error>& error);

} // namespace zr
