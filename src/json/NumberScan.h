// NumberScan: the scans that tell, before a JSON text is parsed, whether simdjson's tape could read it
// differently from its on-demand reader: "-0" where a number may end (the tape keeps an integer -0 as
// 0, without its sign) and twenty digits in a row (only there can an integer pass 64 bits or an
// exponent be long enough for the tape to take what the on-demand reader refuses). Both may report
// texts that read the same (a match inside a string); neither misses one that may not. Each runs 64
// bytes at a time: x86-64 picks AVX-512BW or AVX2 at run time, else SSE2; elsewhere eight bytes at a
// time in plain words.
// Thread rules: pure functions. Failures: none.
#pragma once

#include <cstddef>
#include <string_view>

namespace qivo::json {

// Whether the text holds "-0" followed by its end, a delimiter (",", "]", "}") or white space, or
// twenty digits in a row.
bool mayReadDifferently(std::string_view text) noexcept;
// Whether the text holds twenty digits in a row: what matters to a reader that sees numbers only as
// canonical text or integers, where -0 and 0 are one.
bool hasLongDigitRun(std::string_view text) noexcept;

// How many ways of scanning this machine runs, and each scan by each of them (0 is the one above, the
// last the plain words), so that tests can hold them against each other. Throw std::out_of_range past
// the last.
std::size_t numberScanKernels();
bool mayReadDifferently(std::string_view text, std::size_t kernel);
bool hasLongDigitRun(std::string_view text, std::size_t kernel);

}  // namespace qivo::json
