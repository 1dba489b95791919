#include "Support/XdgPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <utility>
#include <vector>

namespace zr {

XdgPaths::XdgPaths(Environment environment) : environment_(std::move(environment))
{
}

XdgPaths XdgPaths::fromProcess()
{
    return XdgPaths([](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str()); // NOLINT(concurrency-mt-unsafe)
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

namespace {

// One assignment of user-dirs.dirs, a file written for the shell to source:
//   XDG_DOWNLOAD_DIR="$HOME/Downloads"   or   XDG_DOWNLOAD_DIR="/absolute/path"
// with \" \\ \$ and \` escaped inside the quotes. Anything after the closing quote is ignored.
// Gives the value with $HOME expanded, or nothing when the line is not such an assignment.
std::optional<std::string> userDirValue(std::string_view line, std::string_view name, const std::string& home)
{
    const auto skipBlanks = [&line] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
    };
    skipBlanks();
    if (!line.starts_with(name)) {
        return std::nullopt;
    }
    line.remove_prefix(name.size());
    skipBlanks();
    if (!line.starts_with('=')) {
        return std::nullopt;
    }
    line.remove_prefix(1);
    skipBlanks();
    if (!line.starts_with('"')) {
        return std::nullopt;
    }
    line.remove_prefix(1);

    std::string value;
    if (line.starts_with("$HOME")) {
        line.remove_prefix(5);
        if (!line.starts_with('/') && !line.starts_with('"')) {
            return std::nullopt; // $HOMEfoo names another variable
        }
        value = home;
    } else if (!line.starts_with('/')) {
        return std::nullopt; // only absolute paths and $HOME-relative ones are valid
    }
    for (;;) {
        if (line.empty()) {
            return std::nullopt; // no closing quote
        }
        char c = line.front();
        line.remove_prefix(1);
        if (c == '"') {
            break;
        }
        if (c == '\\' && !line.empty()) {
            c = line.front();
            line.remove_prefix(1);
        }
        value.push_back(c);
    }
    while (value.size() > 1 && value.back() == '/') {
        value.pop_back();
    }
    return value;
}

} // namespace

std::filesystem::path XdgPaths::downloadDir() const
{
    const std::filesystem::path homeDir = home();
    std::string homeText = homeDir.string();
    while (homeText.size() > 1 && homeText.back() == '/') {
        homeText.pop_back();
    }
    std::ifstream file(configHome() / "user-dirs.dirs");
    std::optional<std::string> chosen;
    std::string line;
    // The shell would keep the last assignment, so we do too.
    while (std::getline(file, line)) {
        if (auto value = userDirValue(line, "XDG_DOWNLOAD_DIR", homeText)) {
            chosen = std::move(value);
        }
    }
    // A value equal to $HOME means the folder is disabled.
    if (chosen && *chosen != homeText) {
        return *chosen;
    }
    return homeDir / "Downloads";
}

} // namespace zr
