/*
 * Builds the transport's own errors through named factories, each pairing a code with a ready-made
 * description, so that what() only returns a stored string and callers can branch on the code.
 */
#include "Network/TransportError.h"

#include <utility>

namespace zr {

TransportError::TransportError(Code code, std::int64_t length, std::string text, std::string description)
    : code_(code)
    , length_(length)
    , text_(std::move(text))
    , description_(std::move(description))
{
}

// A length of 20000000 gives "Frame exceeds 16 MB safety limit (20000000 bytes)."
TransportError TransportError::frameTooLarge(std::int64_t length)
{
    return {
        Code::frameTooLarge, length, {}, "Frame exceeds 16 MB safety limit (" + std::to_string(length) + " bytes)."};
}

TransportError TransportError::connectionFailed(std::string text)
{
    // Built before `text` is moved into the error, which keeps the bare text beside the full
    // description.
    std::string description = "Connection failed: " + text;
    return {Code::connectionFailed, 0, std::move(text), std::move(description)};
}

TransportError TransportError::invalidHeader()
{
    return {Code::invalidHeader, 0, {}, "Invalid wire frame header."};
}

TransportError TransportError::closed()
{
    return {Code::closed, 0, {}, "Network transport closed."};
}

TransportError TransportError::sendBudgetExceeded(std::int64_t length)
{
    return {Code::sendBudgetExceeded, length, {},
        "The peer is not reading: " + std::to_string(length) + " bytes would wait to be sent."};
}

bool closedForNotReading(const std::optional<Error>& error)
{
    // No error, or an error of another type, leaves the pointer null and gives false; the other
    // transport codes give false too.
    const auto* transportError = error ? error->as<TransportError>() : nullptr;
    return transportError != nullptr && transportError->code() == TransportError::Code::sendBudgetExceeded;
}

} // namespace zr
