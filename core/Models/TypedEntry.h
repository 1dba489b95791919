#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zr {

// What the user types into the settings and device sheets, read the one way every screen
// uses. Texts are UTF-8; only ASCII digits count as digits.

// The port a device record falls back to when its typed port is not one.
inline constexpr std::uint16_t defaultDirectPort = 49810;

// A port text of the connection settings: an optional sign, then digits (leading zeros
// allowed), within 0 to 65535; "+443" reads as 443 and "-0" as 0. Blanks, other characters
// and values past 65535 read as no port.
std::optional<std::uint16_t> portFromText(std::string_view text);

// The add-device sheet's port: digits only, within 0 to 65535; anything else (a blank too)
// is `defaultDirectPort`.
std::uint16_t directPortFromText(std::string_view text);

// A typed device ID as it is saved and connected to: trimmed; "ZN-"/"ZR-" IDs upper-cased,
// host aliases lower-cased.
std::string normalizedDeviceID(std::string_view typed);

// The file-size limit's stepper: by 25 MB up (direction > 0) or down, kept within 10 to 2048.
int steppedFileSizeMB(int current, int direction);

} // namespace zr
