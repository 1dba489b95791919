#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Support/Bytes.h"
#include "Support/Log.h"

namespace zr {

// One file a store keeps whole: read once at start, rewritten atomically after each change.
// A file that exists but cannot be read or decoded is moved aside (to "<name>.corrupt",
// or "<name>.<n>.corrupt" when that name is taken) before the first write replaces it, so
// nothing the user had is lost silently. Only a regular file of at most maxSize bytes is
// read; anything else there (a FIFO, a device, a folder, a huge file) counts as unreadable,
// and opening never blocks. A write that fails is reported once through the log channel
// until a write succeeds again. Not thread-safe: the owner serialises its calls.
class StoreFile {
public:
    // Our largest store (200 audit events, 100 sessions, the saved devices) is a few hundred
    // KB; the saved devices have no fixed count, so the limit leaves ample room rather than
    // being tight. Anything larger is not ours, and reading it whole at start would stall.
    static constexpr std::size_t maxSize = std::size_t{16} * 1024 * 1024;

    enum class Access {
        followLinks, // a symbolic link to a file is read through (a user's link to a dotfile)
        // Our own file only: no symbolic link, owned by this user, and nobody else may read
        // or write it (a secret others could read is no secret; one they could write could
        // be planted).
        ownerOnly,
    };

    // Reports go to `log` (none: the owner reports with failure()).
    explicit StoreFile(std::filesystem::path path, mode_t mode = 0644, Access access = Access::followLinks,
        std::optional<Log> log = Log("storage"));

    const std::filesystem::path& path() const { return path_; }

    // The whole file; nothing when it is missing or cannot be read (the latter is kept aside).
    std::optional<Bytes> read();
    // Looks at the file as read() does without reading it: one that could not be read is
    // kept aside before the next write.
    void inspect();
    // The owner could not decode what read() returned: keep it aside before the next write.
    void markUnusable() { keepAside_ = true; }
    // Replaces the file atomically. False when the write failed, or when a file to keep aside
    // could not be moved (then it is left in place and tried again at the next write).
    bool write(ByteView contents);
    // The owner could not produce the contents (an encoding failure): reported like a failed write.
    void reportFailedWrite(std::string_view why);

    // Why the last read or write failed; empty after a success.
    const std::string& failure() const { return failure_; }
    // Where the last write moved an unreadable file, if it moved one.
    const std::optional<std::filesystem::path>& movedAsideTo() const { return movedAsideTo_; }

private:
    bool moveAside();
    void noteWriteFailed(std::string why);

    std::filesystem::path path_;
    mode_t mode_;
    Access access_;
    std::optional<Log> log_;
    bool keepAside_ = false;
    bool writeFailing_ = false; // a failed write was reported and none has succeeded since
    std::string failure_;
    std::optional<std::filesystem::path> movedAsideTo_;
};

} // namespace zr
