#pragma once

#include "Support/SerialQueue.h"

namespace zr {

// The threads capture, conversion and coding run on, apart from the shared pool so that a
// frame's work never holds up socket handlers. Never destroyed, like the shared pool.
IoPool& videoPool();

} // namespace zr
