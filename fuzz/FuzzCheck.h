// Invariant checks shared by the fuzz targets. A broken invariant traps, so libFuzzer and the
// regression runner both stop at the input that broke it. An exception of an undocumented kind is
// deliberately left uncaught: std::terminate names its type and message before the process aborts.
#pragma once

#include <string_view>

#include "json/AgentFailure.h"

namespace qivo::fuzz {

inline void require(bool condition) {
    if (!condition) __builtin_trap();
}

// Runs body and reports whether it returned. The only failure it may raise is an AgentFailure with
// the given code.
template <typename Body>
bool succeedsOrFailsWith(std::string_view code, Body&& body) {
    try {
        body();
        return true;
    } catch (const AgentFailure& failure) {
        require(failure.code() == code);
        return false;
    }
}

}  // namespace qivo::fuzz
