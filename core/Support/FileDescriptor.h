#pragma once

#include <utility>

namespace zr {

// Owns one open file descriptor (or none: -1) and closes it when let go.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) { }
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) { }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives the descriptor up to the caller, who closes it.
    int release() { return std::exchange(fd_, -1); }
    // Closes now, ignoring the result.
    void reset();
    // Closes now and reports whether the close succeeded (a late write error shows here).
    bool close();

private:
    int fd_ = -1;
};

// Raises the soft limit of open descriptors to the hard one, so that the listener keeps
// accepting while many connections are open. Returns the soft limit in force afterwards.
long raiseDescriptorLimit();

} // namespace zr
