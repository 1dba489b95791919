/*
 * Feeds XdgPaths a map in place of the process environment and checks the folders it derives.
 * pathsFor() wraps the map in a lookup function that answers nullopt for an absent name, so unset
 * and empty variables can be told apart. The download tests also write a user-dirs.dirs file into
 * a temporary config folder and compare the folder read from it with an expected path; Downloads
 * under the home folder is the fallback.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "Support/XdgPaths.h"
#include "support/TempDir.h"

namespace zr {
namespace {

namespace fs = std::filesystem;
using Variables = std::map<std::string, std::string, std::less<>>;

XdgPaths pathsFor(Variables variables)
{
    // The map is moved into the lambda, so the lookup doesn't refer to the parameter, which is
    // gone once this function returns.
    return XdgPaths([variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
        // The map's std::less<> comparator lets find() take the string_view without building a
        // string first.
        if (const auto it = variables.find(name); it != variables.end()) {
            return it->second;
        }
        return std::nullopt;
    });
}

TEST(XdgPaths, BaseFoldersTakeAbsoluteVariablesOnly)
{
    // A value counts when it starts with a slash. "cfg", "./data" and "~/c" give the defaults
    // under HOME, so a tilde isn't expanded either.
    const struct {
        const char* what;
        Variables variables;
        const char* config;
        const char* data;
        const char* cache;
    } cases[] = {
        {"defaults", {{"HOME", "/home/ana"}}, "/home/ana/.config", "/home/ana/.local/share", "/home/ana/.cache"},
        {"absolute values",
            {{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/data"}, {"XDG_CACHE_HOME", "/c"}},
            "/cfg", "/data", "/c"},
        {"relative values are ignored",
            {{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", "./data"}, {"XDG_CACHE_HOME", "~/c"}},
            "/home/ana/.config", "/home/ana/.local/share", "/home/ana/.cache"},
        {"empty values are ignored",
            {{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", ""}},
            "/home/ana/.config", "/home/ana/.local/share", "/home/ana/.cache"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const XdgPaths paths = pathsFor(c.variables);
        EXPECT_EQ(paths.configHome(), fs::path(c.config));
        EXPECT_EQ(paths.dataHome(), fs::path(c.data));
        EXPECT_EQ(paths.cacheHome(), fs::path(c.cache));
    }
}

TEST(XdgPaths, WithoutHomeFallsBackToTheAccountsHomeFolder)
{
    // An unset HOME and an empty one must behave alike. The real folder depends on the account
    // that runs the test, so the check is limited to the path being absolute.
    for (const Variables& variables : {Variables{}, Variables{{"HOME", ""}}}) {
        const fs::path home = pathsFor(variables).home();
        EXPECT_TRUE(home.is_absolute()) << home;
    }
}

TEST(XdgPaths, DownloadFolderComesFromUserDirsWithHomeExpanded)
{
    // The expected paths assume HOME is /home/ana. A line that can't be used leaves an earlier
    // good one in force: "/srv/good" followed by "bad" still gives /srv/good.
    const struct {
        const char* what;
        const char* file; // nothing: no user-dirs file at all
        const char* expected;
    } cases[] = {
        {"no file", nullptr, "/home/ana/Downloads"},
        {"relative to home", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", "/home/ana/Fetched"},
        {"absolute", "XDG_DOWNLOAD_DIR=\"/srv/incoming/\"\n", "/srv/incoming"},
        {"among the other folders",
            "# This file is written by xdg-user-dirs-update\n"
            "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
            "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n"
            "XDG_MUSIC_DIR=\"$HOME/Music\"\n",
            "/home/ana/Téléchargements"},
        {"shell escapes", "XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\" \\$1 \\\\ \\`x\\`\"\n",
            "/home/ana/My \"Files\" $1 \\ `x`"},
        {"the last assignment wins", "XDG_DOWNLOAD_DIR=\"$HOME/First\"\nXDG_DOWNLOAD_DIR=\"$HOME/Second\"\n",
            "/home/ana/Second"},
        {"blanks, a trailing comment and CRLF", "  XDG_DOWNLOAD_DIR = \"$HOME/Dl\" # mine\r\n", "/home/ana/Dl"},
        {"home itself disables the folder", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/home/ana/Downloads"},
        {"commented out", "# XDG_DOWNLOAD_DIR=\"/srv/x\"\n", "/home/ana/Downloads"},
        {"another variable", "XDG_DOWNLOAD_DIRS=\"/srv/x\"\nXDG_DOWNLOADS_DIR=\"/srv/y\"\n", "/home/ana/Downloads"},
        {"relative value", "XDG_DOWNLOAD_DIR=\"Downloads2\"\n", "/home/ana/Downloads"},
        {"$HOME followed by a name", "XDG_DOWNLOAD_DIR=\"$HOMEDIR/x\"\n", "/home/ana/Downloads"},
        {"unquoted", "XDG_DOWNLOAD_DIR=$HOME/x\n", "/home/ana/Downloads"},
        {"unterminated", "XDG_DOWNLOAD_DIR=\"$HOME/x\n", "/home/ana/Downloads"},
        {"a bad line after a good one", "XDG_DOWNLOAD_DIR=\"/srv/good\"\nXDG_DOWNLOAD_DIR=\"bad\"\n", "/srv/good"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const test::TempDir config;
        if (c.file != nullptr) {
            // The temporary stream is destroyed at the end of this statement, which flushes and
            // closes the file before downloadDir() is called.
            std::ofstream(config / "user-dirs.dirs", std::ios::binary) << c.file;
        }
        const XdgPaths paths = pathsFor({{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", config.path().string()}});
        EXPECT_EQ(paths.downloadDir(), fs::path(c.expected));
    }
}

TEST(XdgPaths, UserDirsIsReadFromTheEffectiveConfigFolder)
{
    // A relative XDG_CONFIG_HOME is ignored, so the file under $HOME/.config is the one read.
    const test::TempDir home;
    // The folder has to exist first, because ofstream creates a file but not its parent folders.
    fs::create_directories(home / ".config");
    std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Inbox\"\n";
    const XdgPaths paths = pathsFor({{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", "relative"}});
    EXPECT_EQ(paths.downloadDir(), home / "Inbox");
}

} // namespace
} // namespace zr
