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

// How a call of the tool is answered.
enum class ToolKind {
    status,         // the connection's own status, asking the app for its part
    localRead,      // read from the library on disk
    taskChange,     // forwarded to the app as a task change
    meetingChange,  // forwarded to the app as a meeting change
    appRead,        // forwarded to the app, which alone holds the answer
};

// How a successful value reaches the client.
enum class ToolResultForm {
    structured,  // canonical text and the same value as structured content
    plainText,   // the value's "text" member as a second, unquoted text item when "format" is "text"
};

// The hints published with the tool.
struct ToolAnnotations {
    bool readOnly = true;
    bool destructive = true;
    bool idempotent = true;
    bool openWorld = false;
};

// One row per tool: what every layer needs to know of it. The local-read handler is bound to the name
// in the service's routing table, which sits above the catalog.
struct AgentTool {
    std::string name;
    std::string description;
    std::map<std::string, std::string, std::less<>> properties;  // argument name -> type word
    std::vector<std::string> required;                           // in reporting order
    ToolKind kind = ToolKind::localRead;
    ToolResultForm resultForm = ToolResultForm::structured;
    bool additive = false;   // a change that only adds something new
    bool openWorld = false;  // reaches a service outside this machine

    bool changes() const noexcept { return kind == ToolKind::taskChange || kind == ToolKind::meetingChange; }
    ToolAnnotations annotations() const noexcept { return {!changes(), !additive, true, openWorld}; }

    // The input schema published by tools/list; a fresh value on each call.
    AgentJSON schema() const;
};

namespace AgentTools {

using NameSet = std::set<std::string, std::less<>>;

// The 37 tools in catalog (tools/list) order.
const std::vector<AgentTool>& all();
// First catalog entry of that exact name, or nullptr.
const AgentTool* find(std::string_view name);

// Names by kind, derived from the rows.
const NameSet& taskMutations();
const NameSet& meetingMutations();
const NameSet& mutations();
const NameSet& appReads();

// Checks a call's arguments against the catalog. internalKeys lets the two scope keys a forwarding
// dispatcher adds ("_task_projects", "_meeting_projects") through.
void validate(std::string_view tool, const AgentJSON& arguments, bool internalKeys);

}  // namespace AgentTools
}  // namespace qivo
