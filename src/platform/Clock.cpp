#include "platform/Clock.h"

#include <condition_variable>
#include <mutex>

namespace qivo::platform {

void throwIfCancelled(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancelledError();
}

void sleepFor(std::chrono::nanoseconds duration, const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any wakeup;
    std::unique_lock lock(mutex);
    // Only the stop callback wakes this condition, so the predicate is the stop request itself.
    wakeup.wait_until(lock, stop, std::chrono::steady_clock::now() + duration, [] { return false; });
    throwIfCancelled(stop);
}

}  // namespace qivo::platform
