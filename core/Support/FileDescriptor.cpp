/*
 * Closes owned descriptors and raises the process's descriptor limit; both ways of closing store
 * -1 first, so the destructor cannot close the same number again.
 */
#include "Support/FileDescriptor.h"

#include <sys/resource.h>
#include <unistd.h>

#include <limits>

namespace zr {

void FileDescriptor::reset()
{
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
}

// With no descriptor held this closes -1, which fails, and so returns false.
bool FileDescriptor::close()
{
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0;
}

long raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return -1;
    }
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // If raising fails, `limit` keeps the old values and the old soft limit is returned.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<long>::max() : static_cast<long>(limit.rlim_cur);
}

} // namespace zr
