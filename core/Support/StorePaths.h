#pragma once

#include <filesystem>

#include "Support/XdgPaths.h"

namespace zr {

// Where the application keeps what it stores on this machine.

// The folder of the store files: $XDG_DATA_HOME/ZRRemote.
std::filesystem::path storeFolder(const XdgPaths& paths);
// The secrets kept when no Secret Service answers: <store folder>/vault.
std::filesystem::path vaultFolder(const XdgPaths& paths);
// The settings: $XDG_CONFIG_HOME/zrremote/settings.json.
std::filesystem::path settingsFile(const XdgPaths& paths);

} // namespace zr
