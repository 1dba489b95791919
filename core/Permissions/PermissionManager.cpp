#include "Permissions/PermissionManager.h"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>

#include "Support/AtomicFile.h"
#include "Support/Error.h"
#include "Support/Log.h"

namespace zr {

namespace {

const Log permissionManagerLog("permissions");

} // namespace

std::shared_ptr<PermissionManager> PermissionManager::create(std::shared_ptr<MainQueue> mainQueue, Checks checks,
    std::filesystem::path autostartFolder, std::filesystem::path program)
{
    return std::shared_ptr<PermissionManager>(
        new PermissionManager(std::move(mainQueue), std::move(checks), std::move(autostartFolder), std::move(program)));
}

PermissionManager::PermissionManager(std::shared_ptr<MainQueue> mainQueue, Checks checks,
    std::filesystem::path autostartFolder, std::filesystem::path program)
    : mainQueue_(std::move(mainQueue))
    , checks_(std::move(checks))
    , autostartFolder_(std::move(autostartFolder))
    , program_(std::move(program))
{
}

std::filesystem::path PermissionManager::autostartEntryPath() const
{
    return autostartFolder_ / autostartFileName;
}

PermissionManager::Found PermissionManager::refresh()
{
    Found found;
    found.screenRecording = checks_.screenRecording && checks_.screenRecording();
    found.accessibility = checks_.accessibility && checks_.accessibility();
    found.launchAtLogin = autostartEnabled();
    mainQueue_->post([weak = weak_from_this(), found] {
        if (auto self = weak.lock()) {
            self->screenRecordingGranted.set(found.screenRecording);
            self->accessibilityGranted.set(found.accessibility);
            self->launchAtLoginEnabled.set(found.launchAtLogin);
        }
    });
    return found;
}

bool PermissionManager::requestScreenRecording()
{
    refresh();
    return false;
}

bool PermissionManager::requestAccessibility()
{
    refresh();
    return false;
}

bool PermissionManager::openScreenRecordingSettings()
{
    return false;
}

bool PermissionManager::openAccessibilitySettings()
{
    return false;
}

bool PermissionManager::allHostPermissionsGranted() const
{
    return screenRecordingGranted.value() && accessibilityGranted.value();
}

bool PermissionManager::setLaunchAtLogin(bool enabled)
{
    const std::filesystem::path path = autostartEntryPath();
    bool done = false;
    if (enabled) {
        const std::string contents = "[Desktop Entry]\nType=Application\nName=Zorvane\nExec="
            + desktop_entry::execValue({program_.string()}) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
        done = createDirectories(autostartFolder_)
            && writeFileAtomically(
                path, ByteView(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()));
        if (!done) {
            permissionManagerLog.warning(
                "could not write the autostart entry ", path.string(), ": ", systemMessage(errno));
        }
    } else {
        std::error_code error;
        std::filesystem::remove(path, error);
        done = !error;
        if (!done) {
            permissionManagerLog.warning("could not remove the autostart entry ", path.string(), ": ", error.message());
        }
    }
    refresh();
    return done;
}

bool PermissionManager::autostartEnabled() const
{
    const std::optional<Bytes> bytes = readFile(autostartEntryPath());
    if (!bytes) {
        return false;
    }
    const std::string contents(bytes->begin(), bytes->end());
    if (desktop_entry::value(contents, "Hidden") == "true"
        || desktop_entry::value(contents, "X-GNOME-Autostart-enabled") == "false") {
        return false;
    }
    const std::optional<std::string> exec = desktop_entry::value(contents, "Exec");
    if (!exec) {
        return false;
    }
    const auto arguments = desktop_entry::parseExecValue(*exec);
    return arguments && !arguments->empty() && arguments->front() == program_.string();
}

namespace desktop_entry {

namespace {

// Characters that make an argument need quotes.
constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
// Inside quotes these take a backslash.
constexpr std::string_view escapedInQuotes = "\"`$\\";

} // namespace

std::string execValue(const std::vector<std::string>& arguments)
{
    std::string line;
    for (const std::string& argument : arguments) {
        if (!line.empty()) {
            line.push_back(' ');
        }
        const bool quote = argument.empty() || argument.find_first_of(reserved) != std::string::npos;
        if (quote) {
            line.push_back('"');
        }
        for (const char c : argument) {
            if (quote && escapedInQuotes.find(c) != std::string_view::npos) {
                line.push_back('\\');
            }
            if (c == '%') {
                line.push_back('%'); // a literal percent sign, not a field code
            }
            line.push_back(c);
        }
        if (quote) {
            line.push_back('"');
        }
    }
    // The value is a string: its own escapes come on top of the quoting.
    std::string value;
    for (const char c : line) {
        switch (c) {
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\t':
            value += "\\t";
            break;
        case '\r':
            value += "\\r";
            break;
        default:
            value.push_back(c);
        }
    }
    return value;
}

std::optional<std::vector<std::string>> parseExecValue(const std::string& value)
{
    std::string line;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            line.push_back(value[i]);
            continue;
        }
        if (++i == value.size()) {
            return std::nullopt;
        }
        switch (value[i]) {
        case '\\':
            line.push_back('\\');
            break;
        case 's':
            line.push_back(' ');
            break;
        case 'n':
            line.push_back('\n');
            break;
        case 't':
            line.push_back('\t');
            break;
        case 'r':
            line.push_back('\r');
            break;
        default:
            return std::nullopt;
        }
    }
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\') {
                if (i + 1 == line.size() || escapedInQuotes.find(line[i + 1]) == std::string_view::npos) {
                    return std::nullopt;
                }
                current.push_back(line[++i]);
            } else if (c == '%') {
                if (i + 1 == line.size() || line[i + 1] != '%') {
                    return std::nullopt;
                }
                current.push_back(line[++i]);
            } else {
                current.push_back(c);
            }
        } else if (c == ' ') {
            if (inArgument) {
                arguments.push_back(std::move(current));
                current.clear();
                inArgument = false;
            }
        } else if (c == '"') {
            quoted = true;
            inArgument = true;
        } else if (c == '%') {
            // A field code (%f, %u, ...) stands for nothing at login; %% is a percent sign.
            if (i + 1 == line.size()) {
                return std::nullopt;
            }
            if (line[++i] == '%') {
                current.push_back('%');
                inArgument = true;
            }
        } else if (reserved.find(c) != std::string_view::npos) {
            return std::nullopt; // must have been quoted
        } else {
            current.push_back(c);
            inArgument = true;
        }
    }
    if (quoted) {
        return std::nullopt;
    }
    if (inArgument) {
        arguments.push_back(std::move(current));
    }
    return arguments;
}

std::optional<std::string> value(const std::string& contents, const std::string& key)
{
    std::istringstream lines(contents);
    std::string line;
    bool inGroup = false;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line[0] == '[') {
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inGroup) {
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, equals);
        while (!name.empty() && name.back() == ' ') {
            name.pop_back();
        }
        if (name == key) {
            std::size_t start = equals + 1;
            while (start < line.size() && line[start] == ' ') {
                ++start;
            }
            return line.substr(start);
        }
    }
    return std::nullopt;
}

} // namespace desktop_entry

} // namespace zr
