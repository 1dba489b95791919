/*
 * Cuts a service name to one DNS label through truncatedUtf8().
 */
#include "Models/ServicePublisher.h"

namespace zr {

std::string fittedServiceName(std::string_view name)
{
    return truncatedUtf8(name, ServicePublisher::maxNameLength);
}

} // namespace zr
