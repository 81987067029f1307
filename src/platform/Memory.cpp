#include "platform/Memory.h"

#include <malloc.h>

// Under a sanitizer the allocator is the sanitizer's: glibc's arenas are not in use, and trimming them
// would walk state that was never set up.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QIVO_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QIVO_SANITIZED_ALLOCATOR 1
#endif
#endif

namespace qivo::platform {

void returnLargeBlocksAtOnce() {
#ifndef QIVO_SANITIZED_ALLOCATOR
    // A fixed threshold: glibc otherwise raises it after each large free, and the next large result
    // then stays on the heap, resident after it has gone.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(largeBlockBytes));
#endif
}

void releaseFreeMemory() {
#ifndef QIVO_SANITIZED_ALLOCATOR
    malloc_trim(0);
#endif
}

}  // namespace qivo::platform
