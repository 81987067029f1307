// AgentBackend: anything that answers tool calls (the tool service, the bridge client, the app behind
// the bridge server).
// Thread rules: implementations accept concurrent calls.
// Failures: `call` throws AgentFailure for refusals; other exceptions are errors of another kind (an
// unreadable file, an undecodable reply) that callers report as they see fit. A wait that ends because
// `stop` was requested throws platform::CancelledError.
#pragma once

#include <stop_token>
#include <string>

#include "json/AgentJSON.h"

namespace qivo {

class AgentBackend {
  public:
    virtual ~AgentBackend() = default;
    virtual AgentJSON call(const std::string& tool, const AgentJSON& arguments, std::stop_token stop) = 0;
};

}  // namespace qivo
