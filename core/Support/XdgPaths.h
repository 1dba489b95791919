#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zr {

// Where a user's files go on a freedesktop system. The environment is injected so tests
// never depend on the machine's.
class XdgPaths {
public:
    using Environment = std::function<std::optional<std::string>(std::string_view name)>;

    explicit XdgPaths(Environment environment);
    // Over the process environment.
    static XdgPaths fromProcess();

    std::filesystem::path home() const;
    std::filesystem::path configHome() const; // $XDG_CONFIG_HOME, else ~/.config
    std::filesystem::path dataHome() const; // $XDG_DATA_HOME, else ~/.local/share
    std::filesystem::path cacheHome() const; // $XDG_CACHE_HOME, else ~/.cache
    // XDG_DOWNLOAD_DIR from the user-dirs file, else ~/Downloads.
    std::filesystem::path downloadDir() const;

private:
    std::filesystem::path baseDir(std::string_view variable, const std::filesystem::path& fallback) const;

    Environment environment_;
};

} // namespace zr
