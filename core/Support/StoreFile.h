#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "Support/Bytes.h"

namespace zr {

// One file a store keeps whole: read once at start, rewritten atomically after each change.
// A file that exists but cannot be read or decoded is moved aside (to "<name>.corrupt",
// or "<name>.<n>.corrupt" when that name is taken) before the first write replaces it, so
// nothing the user had is lost silently. Not thread-safe: the owner serialises its calls.
class StoreFile {
public:
    explicit StoreFile(std::filesystem::path path, mode_t mode = 0644);

    const std::filesystem::path& path() const { return path_; }

    // The whole file; nothing when it is missing or cannot be read (the latter is kept aside).
    std::optional<Bytes> read();
    // The owner could not decode what read() returned: keep it aside before the next write.
    void markUnusable() { keepAside_ = true; }
    // Replaces the file atomically. False when the write failed, or when a file to keep aside
    // could not be moved (then it is left in place and tried again at the next write).
    bool write(ByteView contents);

private:
    bool moveAside();

    std::filesystem::path path_;
    mode_t mode_;
    bool keepAside_ = false;
};

} // namespace zr
