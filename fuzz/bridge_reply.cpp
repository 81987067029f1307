// The helper's reading of a bridge reply, on arbitrary bytes: the line reader fed in chunks whose size
// comes from the first byte, then the reply decoder. The reader fails only with "message_too_large",
// and only once more than its limit has arrived; a line it delivers is the input up to the first
// newline. The decoder throws only JSONParseError, exactly when the line is not JSON, or the failure
// the reply's "error" carries, read back as AgentFailure::fromJSON reads it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "bridge/BridgeLineReader.h"
#include "bridge/BridgeReply.h"
#include "json/AgentFailure.h"
#include "json/AgentJSON.h"

namespace {

// Small, so that inputs of a few kilobytes reach the limit.
constexpr std::size_t maximum = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qivo::fuzz::require;
    if (size == 0) return 0;
    const std::size_t step = data[0] % 64 + 1;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    qivo::BridgeLineReader reader(maximum);
    std::optional<std::string> line;
    std::size_t fed = 0;
    while (!line && fed < input.size()) {
        const std::size_t chunk = std::min(step, input.size() - fed);
        try {
            line = reader.append(input.substr(fed, chunk));
        } catch (const qivo::AgentFailure& failure) {
            require(failure.code() == "message_too_large" && fed + chunk > maximum);
            return 0;
        }
        fed += chunk;
    }
    if (!line) {
        require(input.find('\n') == std::string_view::npos);
        return 0;
    }
    require(*line == input.substr(0, input.find('\n')));

    std::optional<qivo::AgentJSON> parsed;
    try {
        parsed = qivo::AgentJSON::decode(*line);
    } catch (const qivo::JSONParseError&) {
    }
    try {
        const qivo::AgentJSON result = qivo::BridgeReply::decode(*line);
        require(parsed && (*parsed)["error"].isNull() && result == (*parsed)["result"]);
    } catch (const qivo::JSONParseError&) {
        require(!parsed);
    } catch (const qivo::AgentFailure& failure) {
        require(parsed && !(*parsed)["error"].isNull() &&
                failure == qivo::AgentFailure::fromJSON((*parsed)["error"]));
    }
    return 0;
}
