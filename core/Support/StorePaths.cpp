/*
 * Joins fixed names to the XDG data and configuration folders; it neither creates the folders nor
 * checks them.
 */
#include "Support/StorePaths.h"

namespace zr {

std::filesystem::path storeFolder(const XdgPaths& paths)
{
    return paths.dataHome() / "ZRRemote";
}

std::filesystem::path vaultFolder(const XdgPaths& paths)
{
    return storeFolder(paths) / "vault";
}

std::filesystem::path settingsFile(const XdgPaths& paths)
{
    return paths.configHome() / "zrremote" / "settings.json";
}

} // namespace zr
