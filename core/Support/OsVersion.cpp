/*
 * Builds a one-line description of the running system from the distribution's display name and the
 * kernel release. Each source is read separately and yields nothing on failure, so the last step
 * only has to join whichever halves exist or fall back to a fixed name.
 */
#include "Support/OsVersion.h"

#include <sys/utsname.h>

#include <fstream>

#include "Support/Text.h"

namespace zr {

namespace {

constexpr std::size_t maxOsReleaseBytes = std::size_t{64} * 1024;

// One value of an os-release assignment: double or single quotes, or bare with backslash
// escapes, as the format allows. A value that never closes its quote counts as nothing.
std::optional<std::string> unquote(std::string_view value)
{
    // A backslash outside single quotes is dropped and the next character taken as it is, so
    // "a\"b" gives a"b and the inner quote does not close the value. A backslash at the very end
    // stays. Text after the closing quote is ignored.
    std::string out;
    char quote = 0;
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
        quote = value.front();
        value.remove_prefix(1);
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quote != 0 && c == quote) {
            return out;
        }
        if (c == '\\' && quote != '\'' && i + 1 < value.size()) {
            out += value[++i];
            continue;
        }
        out += c;
    }
    if (quote != 0) {
        return std::nullopt;
    }
    return out;
}

} // namespace

std::optional<std::string> osReleasePrettyName(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::string text(maxOsReleaseBytes, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer puts the stream in a failed state, yet gcount() still tells
    // how many bytes arrived; cutting to it removes the zero padding.
    text.resize(static_cast<std::size_t>(file.gcount()));

    std::optional<std::string> found;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = trimmedWhitespaceAndNewlines(std::string_view(text).substr(start, end - start));
        start = end + 1;
        constexpr std::string_view key = "PRETTY_NAME=";
        if (line.starts_with(key)) {
            // A later assignment with an unclosed quote also replaces an earlier good one, leaving
            // nothing.
            found = unquote(std::string_view(line).substr(key.size())); // the last assignment wins
        }
    }
    // Trimming the line could not reach spaces inside the quotes, so the unquoted value is trimmed
    // again; one made only of spaces then counts as empty.
    if (found) {
        *found = trimmedWhitespaceAndNewlines(*found);
    }
    if (!found || found->empty() || !isValidUtf8(*found)) {
        return std::nullopt;
    }
    return found;
}

std::optional<std::string> kernelRelease()
{
    utsname name{};
    if (::uname(&name) != 0 || name.release[0] == '\0') {
        return std::nullopt;
    }
    return std::string(name.release);
}

std::string operatingSystemDescription(
    const std::optional<std::string>& prettyName, const std::optional<std::string>& kernel)
{
    // With only a kernel of "6.1.0" the result is "Linux 6.1.0"; with only a name, the name stands
    // without any suffix.
    if (prettyName && kernel) {
        return *prettyName + ", Linux " + *kernel;
    }
    if (prettyName) {
        return *prettyName;
    }
    if (kernel) {
        return "Linux " + *kernel;
    }
    return std::string(unknownOperatingSystem);
}

std::string operatingSystemDescription(const std::filesystem::path& osRelease)
{
    return operatingSystemDescription(osReleasePrettyName(osRelease), kernelRelease());
}

} // namespace zr
