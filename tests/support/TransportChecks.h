#pragma once

#include <optional>

#include "Network/TransportError.h"
#include "Support/Error.h"

namespace zr::test {

// The transport error's code, or nothing for no error or an error of another kind.
inline std::optional<TransportError::Code> transportCode(const std::optional<Error>& error)
{
    if (!error || error->as<TransportError>() == nullptr) {
        return std::nullopt;
    }
    return error->as<TransportError>()->code();
}

} // namespace zr::test
