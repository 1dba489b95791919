#include "Support/StoreFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "Support/AtomicFile.h"

namespace zr {

namespace {

// Moves `from` to `to` unless `to` exists. errno tells why it failed.
bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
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

} // namespace

StoreFile::StoreFile(std::filesystem::path path, mode_t mode) : path_(std::move(path)), mode_(mode)
{
}

std::optional<Bytes> StoreFile::read()
{
    auto contents = readFile(path_);
    if (!contents) {
        std::error_code error;
        // Something is there that cannot be read: never write over it unseen.
        if (std::filesystem::symlink_status(path_, error).type() != std::filesystem::file_type::not_found) {
            keepAside_ = true;
        }
    }
    return contents;
}

bool StoreFile::write(ByteView contents)
{
    if (keepAside_) {
        if (!moveAside()) {
            return false;
        }
        keepAside_ = false;
    }
    return writeFileAtomically(path_, contents, mode_);
}

bool StoreFile::moveAside()
{
    constexpr int maxCopies = 100;
    const std::string name = path_.filename().string();
    for (int copy = 1; copy <= maxCopies; ++copy) {
        const std::string asideName = copy == 1 ? name + ".corrupt" : name + "." + std::to_string(copy) + ".corrupt";
        if (renameNoReplace(path_, path_.parent_path() / asideName)) {
            return true;
        }
        if (errno == ENOENT) {
            return true; // already gone: nothing left to lose
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

} // namespace zr
