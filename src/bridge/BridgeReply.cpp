/*
 * Wraps a result or failure as a reply object, and unwraps one on the receiving side.
 */
#include "bridge/BridgeReply.h"

#include <utility>

namespace qivo::BridgeReply {

AgentJSON success(AgentJSON result) {
    return AgentJSON::object({{"result", std::move(result)}});
}

AgentJSON failure(const AgentFailure& failure) {
    return AgentJSON::object({{"error", failure.json()}});
}

AgentJSON decode(std::string_view line) {
    AgentJSON reply = AgentJSON::decode(line);
    // Tested before the result, so a reply with both throws; {"error":null,"result":5} gives 5.
    if (const AgentJSON& error = reply["error"]; !error.isNull()) throw AgentFailure::fromJSON(error);
    if (JSONObject* object = reply.object()) {
        if (AgentJSON* result = object->find("result")) return std::move(*result);
    }
    return nullptr;
}

}  // namespace qivo::BridgeReply
