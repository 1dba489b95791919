/*
 * Joins status and interfaces into one comparable text, such as
 * "satisfied|wlan0:wifi,eth0:wiredEthernet"; interface order counts, and no interfaces leaves
 * "unsatisfied|".
 */
#include "Models/NetworkPath.h"

namespace zr {

std::string NetworkPath::signature() const
{
    std::string text(rawValue(status));
    text += '|';
    bool first = true;
    for (const auto& interface : availableInterfaces) {
        if (!first) {
            text += ',';
        }
        first = false;
        text += interface.name;
        text += ':';
        text += rawValue(interface.type);
    }
    return text;
}

} // namespace zr
