// ToolRoutes: the local-read tools, from name to handler. Each tool family keeps its handlers in a
// unit of its own (MeetingTools, TranscriptTools, TaskTools, Search, LiveTools) and lists them in its
// table; the dispatcher finds a handler here after the settings check and validation.
// Thread rules: the table is built once on first use; handlers run concurrently and share only the
// service, which is immutable.
// Failures: handlers throw as AgentService::call does.
#pragma once

#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "access/MCPAccessPolicy.h"
#include "json/AgentJSON.h"
#include "service/ToolService.h"

namespace qivo {

class AgentService;

// One call, after the settings check and validation.
struct ToolCall {
    const AgentService& service;
    const std::string& tool;
    const AgentJSON& arguments;
    MCPModuleAccess modules;
    std::stop_token stop;
};

using ToolHandler = ToolResult (*)(const ToolCall& call);

struct ToolRoute {
    std::string_view name;
    ToolHandler handler;
};

// Each family's table, defined in its own unit.
std::span<const ToolRoute> meetingTools();
std::span<const ToolRoute> transcriptTools();
std::span<const ToolRoute> taskTools();
std::span<const ToolRoute> searchTools();
std::span<const ToolRoute> liveTools();

// The handler of a local read; null for any other name.
ToolHandler localRoute(std::string_view tool);

}  // namespace qivo
