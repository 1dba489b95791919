#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/MainQueue.h"
#include "Support/Published.h"

namespace zr {

// Whether this host can share its screen and take remote input, and whether the application
// starts at login. On X11, screen recording means the display answers and a test capture
// works (never on a Wayland-only session), and accessibility means XTEST is present. There is
// no privacy settings pane to open: the screens show guidance instead.
class PermissionManager : public std::enable_shared_from_this<PermissionManager> {
public:
    // This machine's are PlatformDefaults::screenRecordingWorks and inputInjectionWorks.
    struct Checks {
        std::function<bool()> screenRecording;
        std::function<bool()> accessibility;
    };

    // The login entry's file name in the autostart folder.
    static constexpr const char* autostartFileName = "zrremote.desktop";

    // `autostartFolder` is $XDG_CONFIG_HOME/autostart; `program` the executable to start.
    static std::shared_ptr<PermissionManager> create(std::shared_ptr<MainQueue> mainQueue, Checks checks,
        std::filesystem::path autostartFolder, std::filesystem::path program);

    // Changed on the main queue only; all false until the first refresh lands there.
    Published<bool> screenRecordingGranted{false};
    Published<bool> accessibilityGranted{false};
    Published<bool> launchAtLoginEnabled{false};

    struct Found {
        bool screenRecording = false;
        bool accessibility = false;
        bool launchAtLogin = false;
        bool allHostPermissions() const { return screenRecording && accessibility; }
    };
    // Reads the three states on the calling thread and publishes them on the main queue;
    // returns what it read, which the published flags show only later.
    Found refresh();

    // There is nothing to ask for on X11: these refresh and answer false, because no
    // settings pane was opened; the caller shows guidance instead.
    bool requestScreenRecording();
    bool requestAccessibility();
    bool openScreenRecordingSettings();
    bool openAccessibilitySettings();

    // Writes (true) or removes (false) the autostart entry, then refreshes. False, with the
    // entry as it was, when that fails.
    bool setLaunchAtLogin(bool enabled);

    // From the published values, on the main queue.
    bool allHostPermissionsGranted() const;

    std::filesystem::path autostartEntryPath() const;

private:
    PermissionManager(std::shared_ptr<MainQueue> mainQueue, Checks checks, std::filesystem::path autostartFolder,
        std::filesystem::path program);
    bool autostartEnabled() const;

    std::shared_ptr<MainQueue> mainQueue_;
    Checks checks_;
    std::filesystem::path autostartFolder_;
    std::filesystem::path program_;
};

// Desktop Entry files: an Exec line built from arguments and read back into them, with the
// quoting and escaping rules of the freedesktop.org Desktop Entry format, so that a path holding blanks,
// quotes, backslashes, dollars or percent signs still starts that program.
namespace desktop_entry {
// The value to write after "Exec=".
std::string execValue(const std::vector<std::string>& arguments);
// The arguments of an Exec value as written in the file; nothing when it is malformed.
std::optional<std::vector<std::string>> parseExecValue(const std::string& value);
// The value of a key in the [Desktop Entry] group, as written (not unescaped).
std::optional<std::string> value(const std::string& contents, const std::string& key);
} // namespace desktop_entry

} // namespace zr
