/*
 * Reads and replaces one file while keeping aside whatever could not be read. Opening sorts the
 * path into opened, missing or unusable; an unusable file or a failed read sets keepAside_, and
 * the next write() has to move the old file away before it may replace it. The helpers leave their
 * reason in errno or in a text, which ends up in failure_. A second flag, writeFailing_, spans a
 * streak of failed writes, so that the log gets one error at its start and one notice at its end.
 */
#include "Support/StoreFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "Support/AtomicFile.h"
#include "Support/Error.h"

namespace zr {

namespace {

// Moves `from` to `to` unless `to` exists. errno tells why it failed.
bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    // Only these two errors lead to the fallback. Others, such as EEXIST or ENOENT, go back to
    // moveAside(), which decides by errno.
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // A file system without RENAME_NOREPLACE: a hard link refuses an existing name as well.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

std::string describeType(mode_t mode)
{
    if (S_ISDIR(mode)) {
        return "a folder, not a file";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO, not a file";
    }
    if (S_ISSOCK(mode)) {
        return "a socket, not a file";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device, not a file";
    }
    return "not a regular file";
}

enum class Opening { opened, missing, unusable };

// Opens the file for reading without blocking (a FIFO would wait for a writer) and checks
// that it is one a store reads. `fd` is set when opened; `why` when unusable.
Opening openChecked(const std::filesystem::path& path, StoreFile::Access access, int& fd, std::string& why)
{
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (access == StoreFile::Access::ownerOnly) {
        // Makes open() fail with ELOOP when the last part of the path is a symbolic link; links
        // among its parent folders are still followed.
        flags |= O_NOFOLLOW;
    }
    fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        const int error = errno;
        struct stat link { };
        // open() reports ENOENT for a dangling link as well. If lstat() finds the link itself, the
        // path counts as unusable rather than missing, and the link is kept aside.
        if ((error == ENOENT || error == ENOTDIR) && ::lstat(path.c_str(), &link) != 0) {
            return Opening::missing;
        }
        why = error == ELOOP  ? "a symbolic link"
            : error == ENOENT ? "a symbolic link to nothing"
                              : systemMessage(error);
        return Opening::unusable;
    }
    struct stat info { };
    // Asks about the open descriptor, not the path, so the checks apply to the very file that is
    // read even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) {
        why = systemMessage(errno);
    } else if (!S_ISREG(info.st_mode)) {
        why = describeType(info.st_mode);
    } else if (static_cast<std::uintmax_t>(info.st_size) > StoreFile::maxSize) {
        why = "larger than " + std::to_string(StoreFile::maxSize) + " bytes";
    } else if (access == StoreFile::Access::ownerOnly && info.st_uid != ::geteuid()) {
        why = "owned by another user";
    } else if (access == StoreFile::Access::ownerOnly && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        why = "readable or writable by other users";
    } else {
        return Opening::opened;
    }
    ::close(fd);
    // Tells inspect() that there is nothing left to close.
    fd = -1;
    return Opening::unusable;
}

// At most `limit` bytes; nothing when the file holds more (it grew since it was checked)
// or a read fails.
std::optional<Bytes> readAtMost(int fd, std::size_t limit, std::string& why)
{
    std::optional<Bytes> contents = readAll(fd, limit);
    if (!contents) {
        why = errno == EFBIG ? "larger than " + std::to_string(limit) + " bytes" : systemMessage(errno);
    }
    return contents;
}

} // namespace

StoreFile::StoreFile(std::filesystem::path path, mode_t mode, Access access, std::optional<Log> log)
    : path_(std::move(path))
    , mode_(mode)
    , access_(access)
    , log_(log)
{
}

std::optional<Bytes> StoreFile::read()
{
    failure_.clear();
    int fd = -1;
    const Opening opening = openChecked(path_, access_, fd, failure_);
    if (opening == Opening::missing) {
        // failure_ stays empty here, which lets the owner tell a missing file from an unreadable
        // one: read() returns nothing for both.
        return std::nullopt;
    }
    std::optional<Bytes> contents;
    if (opening == Opening::opened) {
        const FileDescriptor file(fd);
        contents = readAtMost(file.get(), maxSize, failure_);
    }
    if (!contents) {
        // Something is there that cannot be read: never write over it unseen.
        keepAside_ = true;
        if (log_) {
            log_->warning("cannot read ", path_.string(), ": ", failure_, "; it is kept aside before the next write");
        }
    }
    return contents;
}

void StoreFile::inspect()
{
    failure_.clear();
    int fd = -1;
    if (openChecked(path_, access_, fd, failure_) == Opening::unusable) {
        keepAside_ = true;
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

bool StoreFile::write(ByteView contents)
{
    // Cleared first, so that movedAsideTo() speaks of this write only.
    movedAsideTo_.reset();
    if (keepAside_) {
        // On failure keepAside_ stays set and the old file stays in place, so the next write tries
        // the move again.
        if (!moveAside()) {
            noteWriteFailed(std::string("could not move the unreadable file aside: ") + systemMessage(errno));
            return false;
        }
        // Cleared before the new contents are written: if that write fails, the old file is
        // already aside and must not be moved for again.
        keepAside_ = false;
        // movedAsideTo_ is empty when the file had already gone, and then there is no move to
        // report.
        if (log_ && movedAsideTo_) {
            log_->warning("moved the unreadable ", path_.string(), " aside to ", movedAsideTo_->filename().string());
        }
    }
    if (!writeFileAtomically(path_, contents, mode_)) {
        noteWriteFailed(systemMessage(errno));
        return false;
    }
    failure_.clear();
    if (writeFailing_) {
        writeFailing_ = false;
        if (log_) {
            log_->info("wrote ", path_.string(), " again");
        }
    }
    return true;
}

void StoreFile::reportFailedWrite(std::string_view why)
{
    noteWriteFailed(std::string(why));
}

void StoreFile::noteWriteFailed(std::string why)
{
    // Updated for each failure, also when the log stays silent.
    failure_ = std::move(why);
    if (writeFailing_) {
        return; // said once for this streak
    }
    writeFailing_ = true;
    if (log_) {
        log_->error("could not write ", path_.string(), ": ", failure_,
            "; changes are kept in memory only until a write succeeds");
    }
}

// True when the path is free for the new file; on false, errno holds the reason for write() to
// report.
bool StoreFile::moveAside()
{
    constexpr int maxCopies = 100;
    const std::string name = path_.filename().string();
    for (int copy = 1; copy <= maxCopies; ++copy) {
        // For "a.json" the names tried are "a.json.corrupt", "a.json.2.corrupt" and so on up to
        // "a.json.100.corrupt".
        const std::string asideName = copy == 1 ? name + ".corrupt" : name + "." + std::to_string(copy) + ".corrupt";
        const auto aside = path_.parent_path() / asideName;
        if (renameNoReplace(path_, aside)) {
            movedAsideTo_ = aside;
            return true;
        }
        if (errno == ENOENT) {
            return true; // already gone: nothing left to lose
        }
        // Only a taken name is worth another try; any other error ends the search.
        if (errno != EEXIST) {
            return false;
        }
    }
    // Set again because strings and paths are destroyed after the last failed rename, which may
    // change errno.
    errno = EEXIST;
    return false;
}

} // namespace zr
