// BridgeReply: the one reply line of a bridge connection, from the app to the helper: {"result": value}
// or {"error": the failure's JSON form}.
// Thread rules: pure functions.
// Failures: `decode` throws JSONParseError for a line that is not JSON, and the AgentFailure that an
// error reply carries.
#pragma once

#include <string_view>

#include "json/AgentFailure.h"
#include "json/AgentJSON.h"

namespace qivo::BridgeReply {

AgentJSON success(AgentJSON result);
AgentJSON failure(const AgentFailure& failure);

// The result of a reply line. An "error" that is present and not null is thrown as a failure (read back
// leniently, so a malformed one is still "bridge_failed"); a reply that is not an object or has no
// "result" gives null.
AgentJSON decode(std::string_view line);

}  // namespace qivo::BridgeReply
