/*
 * Reads whole files and replaces them by way of a temporary file, using POSIX calls. The read and
 * write loops carry on after short transfers and after EINTR. In a replacement the order matters:
 * the contents reach the disk before the rename exposes them under the target's name, and the
 * folder is flushed last.
 */
#include "Support/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace zr {

namespace {

// write() may take fewer bytes than asked: if it takes 6 of 10, the next call starts at offset 6
// with 4 left. Empty contents succeed without a call.
bool writeAll(int fd, ByteView contents)
{
    std::size_t written = 0;
    while (written < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool writeFileAtomically(const std::filesystem::path& path, ByteView contents, mode_t mode)
{
    // A bare name such as "a.json" has no parent path, so the template becomes "./.a.json.XXXXXX".
    // Staying in the target's folder matters because rename() cannot cross file systems.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkostemp() replaces the X's in the string itself, so from here on `temporary` holds the real
    // name that rename() and unlink() need.
    FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.valid()) {
        return false;
    }
    // The chain stops at the first failure, so the rename happens only once the data is flushed
    // and the close has reported no late error.
    const bool ok = ::fchmod(file.get(), mode) == 0 && writeAll(file.get(), contents) && ::fsync(file.get()) == 0
        && file.close() && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        const int error = errno; // the caller may say why
        ::unlink(temporary.c_str());
        errno = error;
        return false;
    }
    // Make the rename itself durable.
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Failure here does not change the result, since the new contents are already in place under
    // the target's name.
    if (directory.valid()) {
        ::fsync(directory.get());
    }
    return true;
}

std::optional<Bytes> readFile(const std::filesystem::path& path)
{
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return std::nullopt;
    }
    return readAll(file.get());
}

std::optional<Bytes> readAll(int fd, std::size_t limit)
{
    Bytes contents;
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (n == 0) {
            return contents;
        }
        // Subtracting avoids an overflow when the limit is SIZE_MAX, and the size held never
        // exceeds the limit. With a limit of 100 and 60 bytes held, 40 more pass and 41 fail.
        if (static_cast<std::size_t>(n) > limit - contents.size()) {
            errno = EFBIG;
            return std::nullopt;
        }
        contents.insert(contents.end(), buffer, buffer + n);
    }
}

bool createDirectories(const std::filesystem::path& path, mode_t mode)
{
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        return true;
    }
    // Parents are made first; the recursion ends at an existing folder, at the root or at a
    // relative name without a parent.
    if (path.has_parent_path() && path.parent_path() != path && !createDirectories(path.parent_path(), mode)) {
        return false;
    }
    // Another process may create the folder between the first test and mkdir(), so EEXIST counts
    // as success if a folder is there, but not if it is a plain file.
    return ::mkdir(path.c_str(), mode) == 0 || (errno == EEXIST && std::filesystem::is_directory(path, error));
}

} // namespace zr
