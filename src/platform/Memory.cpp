#include "platform/Memory.h"

#include <malloc.h>

namespace qivo::platform {

void returnLargeBlocksAtOnce() {
    // A fixed threshold: glibc otherwise raises it after each large free, and the next large result
    // then stays on the heap, resident after it has gone.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(largeBlockBytes));
}

void releaseFreeMemory() {
    malloc_trim(0);
}

}  // namespace qivo::platform
