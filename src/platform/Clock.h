// Clock: monotonic sleeps that end early when a request is cancelled.
// Thread rules: free functions; safe from any thread.
// Failures: CancelledError when the stop token is (or becomes) requested.
#pragma once

#include <chrono>
#include <stdexcept>
#include <stop_token>

namespace qivo::platform {

// The calling request was cancelled; nothing is answered for it.
class CancelledError : public std::runtime_error {
  public:
    CancelledError() : std::runtime_error("Request cancelled") {}
};

void throwIfCancelled(const std::stop_token& stop);

// Sleeps on the steady clock for duration, or throws CancelledError as soon as stop is requested.
void sleepFor(std::chrono::nanoseconds duration, const std::stop_token& stop);

}  // namespace qivo::platform
