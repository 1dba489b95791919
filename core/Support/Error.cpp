#include "Support/Error.h"

namespace zr {

namespace {

// std::system_error's what() may carry a prefix; ours is the bare system message
// because it ends up in user-visible texts.
class PlatformError : public std::system_error {
public:
    explicit PlatformError(std::error_code code) : std::system_error(code), message_(code.message()) { }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

} // namespace

Error::Error(std::error_code code) : error_(std::make_shared<const PlatformError>(code))
{
}

std::error_code Error::code() const
{
    if (const auto* system = as<std::system_error>()) {
        return system->code();
    }
    return {};
}

std::string systemMessage(int error)
{
    return std::system_category().message(error);
}

} // namespace zr
