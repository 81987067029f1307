// ToolService: what the MCP layer needs of the tool service: the tools a connection may see now, and
// answering a call. AgentService implements it; protocol tests use small fakes.
// Thread rules: implementations accept concurrent calls from any thread.
// Failures: `availableTools` never fails; `call` as AgentBackend.
#pragma once

#include <vector>

#include "catalog/AgentTools.h"
#include "json/AgentBackend.h"

namespace qivo {

class ToolService : public AgentBackend {
  public:
    // Catalog entries (pointers into AgentTools::all()), in catalog order.
    virtual std::vector<const AgentTool*> availableTools() const = 0;
};

}  // namespace qivo
