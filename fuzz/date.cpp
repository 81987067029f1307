// qivo::date on arbitrary text. Whatever it accepts has the internet date-time shape, and the time
// read agrees with the digits written: formatting it in UTC and reading that back gives the same
// whole second, and for a time given in UTC the formatted text repeats the input's date and time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "platform/Dates.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qivo::fuzz::require;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<qivo::AgentTime> time = qivo::date(text);
    if (!time) return 0;

    // RFC 3339 allows the separator and the zone letter in lower case.
    require(text.size() >= 20 && (text[10] == 'T' || text[10] == 't'));

    const auto wholeSecond = std::chrono::floor<std::chrono::seconds>(*time);
    const std::string written = qivo::formatDate(*time);
    require(qivo::date(written) == qivo::AgentTime(wholeSecond));

    if (text.back() == 'Z' || text.back() == 'z') {
        std::string expected(text.substr(0, 19));
        expected[10] = 'T';
        require(written == expected + "Z");
    }
    return 0;
}
