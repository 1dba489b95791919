#pragma once

#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>

namespace zr {

// Any failure a component reports to a handler: one of our own error types
// (TransportError, CryptoError, ...) or a platform error code. Cheap to copy;
// the concrete type can be recovered with as<T>().
class Error {
public:
    template <class E>
    // NOLINTNEXTLINE(bugprone-forwarding-reference-overload): only exception types, which Error is not
    requires std::is_base_of_v<std::exception, std::decay_t<E>> Error(
        E&& error) // NOLINT(google-explicit-constructor): an error converts implicitly
        : error_(std::make_shared<const std::decay_t<E>>(std::forward<E>(error)))
    {
    }

    Error(std::error_code code); // NOLINT(google-explicit-constructor)

    // The fixed English text of our own errors, the system's message for platform errors.
    std::string description() const { return error_->what(); }

    template <class E> const E* as() const { return dynamic_cast<const E*>(error_.get()); }

    // The platform error code, or an empty code for our own errors.
    std::error_code code() const;

private:
    std::shared_ptr<const std::exception> error_;
};

// The system's text for an errno value; safe on any thread, unlike strerror.
std::string systemMessage(int error);

} // namespace zr
