#include "Support/Allocator.h"

#include <malloc.h>

namespace zr {

void configureAllocatorForLargeBuffers()
{
#if defined(__GLIBC__)
    // NOLINTBEGIN(concurrency-mt-unsafe): called once at start-up, before any other thread runs
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    // NOLINTEND(concurrency-mt-unsafe)
#endif
}

} // namespace zr
