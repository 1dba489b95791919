#include "Capture/VideoThreads.h"

namespace zr {

IoPool& videoPool()
{
    // One host capture and one viewed stream can run at once; codecs bring their own threads.
    static auto* pool = new IoPool(2);
    return *pool;
}

}  // namespace zr
