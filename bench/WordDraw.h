// WordDraw: the benches' deterministic draw (xorshift64), so that generated texts hold the same words
// in the same order on every machine and run.
// Thread rules: a plain value; one per generator.
#pragma once

#include <cstdint>

namespace qivo::bench {

struct WordDraw {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::uint64_t operator()() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

}  // namespace qivo::bench
