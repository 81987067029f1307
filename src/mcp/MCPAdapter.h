// MCPAdapter: the tool service published over MCP. `makeServer` builds the server "qivo" (version of
// the contract, tools capability) whose tools/list lists the service's available tools with their
// annotations and whose tools/call calls the service and shapes the outcome into a tool result.
// `serveStdio` serves one client over two descriptors, with list-change notifications;
// `exchange` answers one HTTP request with a fresh server, without them.
// Thread rules: the adapter keeps no state between requests; the service must accept concurrent calls.
// Failures: every tool failure becomes a result with isError true (a non-AgentFailure error reads as
// "unavailable"); only a malformed tools/call is a JSON-RPC error. A cancelled call gets no response.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "json/AgentFailure.h"
#include "mcp/HTTPExchange.h"
#include "mcp/MCPServer.h"
#include "mcp/StdioTransport.h"
#include "service/ToolService.h"

namespace qivo::mcp {

// The largest successful result, as canonical text; exactly this many bytes still pass.
inline constexpr std::size_t maxResultBytes = 2'000'000;

std::unique_ptr<MCPServer> makeServer(ToolService& service, bool listChanged);

// The tools/list entry of a catalog tool.
AgentJSON toolEntry(const AgentTool& tool);
// Appends the JSON text of the tools/call result of a successful call (the failure form when it is
// too large) to out: the result's canonical text is made once and spliced in as the structured
// content, and the value is released before the text item is written. Throws JSONWriteError for a
// value without JSON text, leaving out as it was.
void writeToolResult(std::string_view name, ToolResult result, std::string& out);
// The same result as a value.
AgentJSON toolResult(std::string_view name, AgentJSON result);
AgentJSON failureResult(const AgentFailure& failure);

struct StdioOptions {
    StdioTransport::Limits transport;
    std::chrono::nanoseconds watchPeriod = std::chrono::seconds(1);
};

// Serves MCP on in/out until the client ends the session; the watcher runs from the client's
// initialized notification to the end. Throws std::system_error when a descriptor cannot be used.
void serveStdio(ToolService& service, int in = 0, int out = 1, StdioOptions options = {});

// One HTTP request against a fresh server with listChanged false. Throws when the request produced
// no response.
HTTPExchangeResponse exchange(ToolService& service, const HTTPExchangeRequest& request);

}  // namespace qivo::mcp
