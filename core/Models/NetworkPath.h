#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Support/RawEnum.h"

namespace zr {

// Satisfied: a default route leaves through an interface other than loopback that is up, has a carrier and an address.
enum class NetworkPathStatus { satisfied, unsatisfied };

template <> struct RawEnumTraits<NetworkPathStatus> {
    static constexpr std::array cases{
        std::pair{NetworkPathStatus::satisfied, std::string_view("satisfied")},
        std::pair{NetworkPathStatus::unsatisfied, std::string_view("unsatisfied")},
    };
};

enum class NetworkInterfaceType { wifi, cellular, wiredEthernet, loopback, other };

template <> struct RawEnumTraits<NetworkInterfaceType> {
    static constexpr std::array cases{
        std::pair{NetworkInterfaceType::wifi, std::string_view("wifi")},
        std::pair{NetworkInterfaceType::cellular, std::string_view("cellular")},
        std::pair{NetworkInterfaceType::wiredEthernet, std::string_view("wiredEthernet")},
        std::pair{NetworkInterfaceType::loopback, std::string_view("loopback")},
        std::pair{NetworkInterfaceType::other, std::string_view("other")},
    };
};

struct NetworkInterface {
    std::string name;
    NetworkInterfaceType type = NetworkInterfaceType::other;

    bool operator==(const NetworkInterface&) const = default;
};

// The machine's network path: its status and the interfaces it may use, preferred first.
struct NetworkPath {
    NetworkPathStatus status = NetworkPathStatus::unsatisfied;
    std::vector<NetworkInterface> availableInterfaces;

    bool operator==(const NetworkPath&) const = default;

    // "<status>|<name>:<type>,<name>:<type>..."; two paths are the same path when their
    // signatures are equal.
    std::string signature() const;
};

} // namespace zr
