#ifndef TARQ_SUPPORT_MEMORY_H
#define TARQ_SUPPORT_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace tarq {

/// Tensor and device buffers are aligned to this many bytes.
constexpr size_t TensorAlignment = 64;

/// Allocates \p size bytes aligned to \p align (a power of two, at least the
/// size of a pointer). Release with alignedFree. Running out of memory ends
/// the program.
void *alignedAlloc(size_t size, size_t align);

/// As alignedAlloc, but null when there is no memory for \p size bytes (0
/// bytes get a buffer of their own), for callers that turn the failure into
/// an error.
void *tryAlignedAlloc(size_t size, size_t align);

/// Releases memory from alignedAlloc; null is allowed.
inline void alignedFree(void *p) { free(p); }

/// Rounds \p size up to a multiple of \p alignment.
inline constexpr size_t alignedSize(size_t size, size_t alignment) {
  return ((size + alignment - 1) / alignment) * alignment;
}

} // namespace tarq

#endif // TARQ_SUPPORT_MEMORY_H
