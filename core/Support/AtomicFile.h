#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "Support/Bytes.h"
#include "Support/FileDescriptor.h"

namespace zr {

// Everything left to read from the descriptor, or nothing when a read fails (errno tells
// why) or there is more than `limit` bytes (errno is then EFBIG).
std::optional<Bytes> readAll(int fd, std::size_t limit = SIZE_MAX);

// Writes the whole file or nothing: a temporary file in the same folder is written,
// flushed to disk and renamed over the target, then the folder is flushed. The file gets
// `mode` (before any byte is written, so a secret is never readable by others).
// Returns false, leaving the old file as it was, when any step fails; errno then tells why.
bool writeFileAtomically(const std::filesystem::path& path, ByteView contents, mode_t mode = 0644);

// The whole file, or nothing when it does not exist or cannot be read.
std::optional<Bytes> readFile(const std::filesystem::path& path);

// Creates the folder and its missing parents; the folders created get `mode`.
bool createDirectories(const std::filesystem::path& path, mode_t mode = 0755);

} // namespace zr
