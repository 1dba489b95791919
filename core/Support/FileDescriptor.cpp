#include "Support/FileDescriptor.h"

#include <unistd.h>

namespace zr {

void FileDescriptor::reset()
{
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
}

bool FileDescriptor::close()
{
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0;
}

} // namespace zr
