#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zr {

// Where the distribution describes itself.
inline constexpr std::string_view osReleasePath = "/etc/os-release";

// What this machine calls its system when nothing more can be read: the program runs only
// on Linux, so that much is always true, and peers always get a non-empty name to show.
inline constexpr std::string_view unknownOperatingSystem = "Linux";

// The PRETTY_NAME of an os-release file (shell-style quoting undone), or nothing when the
// file cannot be read or names nothing. Only the first 64 KiB are read.
std::optional<std::string> osReleasePrettyName(const std::filesystem::path& path = osReleasePath);

// The running kernel's release (uname), or nothing when the system reports none.
std::optional<std::string> kernelRelease();

// This machine's operating system in one line, as it is sent to others:
// "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64". Either half stands alone when the
// other is unknown; `unknownOperatingSystem` alone when neither can be read.
std::string operatingSystemDescription(const std::filesystem::path& osRelease = osReleasePath);

// The line above from its parts, for tests.
std::string operatingSystemDescription(
    const std::optional<std::string>& prettyName, const std::optional<std::string>& kernel);

} // namespace zr
