#include "Support/XdgPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace zr {

XdgPaths::XdgPaths(Environment environment) : environment_(std::move(environment)) {}

XdgPaths XdgPaths::fromProcess()
{
    return XdgPaths([](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());  // NOLINT(concurrency-mt-unsafe)
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string(value);
    });
}

std::filesystem::path XdgPaths::home() const
{
    if (auto value = environment_("HOME"); value && !value->empty()) {
        return *value;
    }
    // No HOME: fall back to the password database, as the shell would.
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr
        && result->pw_dir != nullptr) {
        return result->pw_dir;
    }
    return "/";
}

std::filesystem::path XdgPaths::baseDir(std::string_view variable, const std::filesystem::path& fallback) const
{
    // Relative values are invalid by the base-directory rules and are ignored.
    if (auto value = environment_(variable); value && !value->empty() && value->front() == '/') {
        return *value;
    }
    return home() / fallback;
}

std::filesystem::path XdgPaths::configHome() const
{
    return baseDir("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path XdgPaths::dataHome() const
{
    return baseDir("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path XdgPaths::cacheHome() const
{
    return baseDir("XDG_CACHE_HOME", ".cache");
}

std::filesystem::path XdgPaths::downloadDir() const
{
    // user-dirs.dirs lines look like: XDG_DOWNLOAD_DIR="$HOME/Downloads"
    std::ifstream file(configHome() / "user-dirs.dirs");
    std::string line;
    const std::string prefix = "XDG_DOWNLOAD_DIR=\"";
    while (std::getline(file, line)) {
        if (!line.starts_with(prefix) || line.size() < prefix.size() + 1 || line.back() != '"') {
            continue;
        }
        std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        if (value.starts_with("$HOME")) {
            const std::string rest = value.substr(5);
            if (!rest.empty() && rest.front() != '/') {
                continue;
            }
            value = home().string() + rest;
        }
        while (value.size() > 1 && value.back() == '/') {
            value.pop_back();
        }
        // A value equal to $HOME means the folder is disabled.
        if (!value.empty() && value.front() == '/' && std::filesystem::path(value) != home()) {
            return value;
        }
    }
    return home() / "Downloads";
}

}  // namespace zr
