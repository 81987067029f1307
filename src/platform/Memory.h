// Memory: how the process hands memory back to the system. Large blocks (a result's text, a document's
// bytes) are mapped on their own, so freeing one returns it at once; what many small blocks leave free
// after a large result is returned by `releaseFreeMemory`.
// Thread rules: `returnLargeBlocksAtOnce` once at start-up, before other threads; `releaseFreeMemory`
// from any thread.
// Failures: none; both are hints to the allocator.
#pragma once

#include <cstddef>

namespace qivo::platform {

// Blocks from this size up get mappings of their own.
inline constexpr std::size_t largeBlockBytes = 256 * 1024;

void returnLargeBlocksAtOnce();
// Gives the free pages of every allocator arena back to the system; costs a walk of the heap, so it
// is for after large results only.
void releaseFreeMemory();

}  // namespace qivo::platform
