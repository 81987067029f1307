// Dates: the internet date-times (RFC 3339) that library documents and arguments carry, read into
// points in time, and the one form in which the program writes them.
// Thread rules: pure functions.
// Failures: none; text that is not such a date-time reads as none.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qivo {

// Microseconds: finer than any date the library stores, and every year 0000...9999 fits.
using AgentTime = std::chrono::sys_time<std::chrono::microseconds>;

// An RFC 3339 internet date-time with a zone ("Z" or +hh:mm), first without, then with fractional
// seconds; none for anything else.
std::optional<AgentTime> date(std::string_view text);

// The ISO 8601 internet date-time in UTC with whole seconds ("2024-05-01T10:00:00Z"): how dates
// appear in values the program builds from its own records.
std::string formatDate(AgentTime time);

}  // namespace qivo
