// AgentTools: the fixed catalog of the 37 tools (names, descriptions, argument types, required keys),
// the routing groups derived from it, the published JSON Schemas and argument validation.
// Every static value is built once, thread-safely, on first use and is immutable afterwards.
// Failures: `validate` throws AgentFailure "invalid_arguments".
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/AgentJSON.h"

namespace qivo {

struct AgentTool {
    std::string name;
    std::string description;
    std::map<std::string, std::string, std::less<>> properties;  // argument name -> type word
    std::vector<std::string> required;                            // in reporting order

    // The input schema published by tools/list; a fresh value on each call.
    AgentJSON schema() const;
};

namespace AgentTools {

using NameSet = std::set<std::string, std::less<>>;

// The 37 tools in catalog (tools/list) order.
const std::vector<AgentTool>& all();
// First catalog entry of that exact name, or nullptr.
const AgentTool* find(std::string_view name);

const NameSet& taskMutations();
const NameSet& meetingMutations();
const NameSet& mutations();
const NameSet& appReads();

// Checks a call's arguments against the catalog. internalKeys lets the two scope keys a forwarding
// dispatcher adds ("_task_projects", "_meeting_projects") through.
void validate(std::string_view tool, const AgentJSON& arguments, bool internalKeys);

}  // namespace AgentTools
}  // namespace qivo
