#pragma once

namespace zr {

// Keeps megabyte-sized buffers (sealed video frames, decoded pictures, file chunks) in the
// heap instead of mapping and unmapping them each time. With glibc's defaults a stream that
// allocates and frees such buffers per frame returns the memory to the kernel and faults it
// in again every frame, which costs more than the work done on the bytes. The application
// calls this once at start-up, before its threads run.
void configureAllocatorForLargeBuffers();

} // namespace zr
