#include "Capture/VideoThreads.h"

namespace zr {

IoPool& videoPool()
{
    // Capture and encoding of a hosted session overlap, and a viewed stream may decode
    // meanwhile; the codecs bring their own threads besides.
    static auto* pool = new IoPool(3);
    return *pool;
}

} // namespace zr
