// AgentRequest: the one request line a bridge connection carries, from the helper to the app.
// Thread rules: a plain value.
// Failures: `decode` throws JSONParseError for a line that is not JSON or not a request; `line` throws
// JSONWriteError for arguments that have no JSON text. Neither puts the token into a message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/AgentJSON.h"

namespace qivo {

struct AgentRequest {
    // Absent when the sender did not say; the app refuses such a request.
    std::optional<std::int64_t> contractVersion;
    std::string token;
    std::string tool;
    AgentJSON arguments;

    // The compact JSON text of a request and its newline; the arguments are written in place, not copied.
    static std::string line(std::int64_t contractVersion, std::string_view token, std::string_view tool,
                            const AgentJSON& arguments);

    // "token", "tool" (strings) and "arguments" (any value) are required; "contractVersion", when
    // present and not null, must be an integer.
    static AgentRequest decode(std::string_view line);
};

}  // namespace qivo
