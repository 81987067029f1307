// ToolService: what the MCP layer needs of the tool service: the tools a connection may see now, and
// answering a call. AgentService implements it; protocol tests use small fakes.
// Thread rules: implementations accept concurrent calls from any thread.
// Failures: `availableTools` never fails; `call` as AgentBackend.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/AgentTools.h"
#include "json/AgentBackend.h"

namespace qivo {

// A successful call's answer. A tool with a plain-text form keeps that text apart from the value, so
// it is escaped once on its way out rather than copied into the value and out of it again.
struct ToolResult {
    ToolResult(AgentJSON value) : value(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    ToolResult(AgentJSON value, std::string text) : value(std::move(value)), text(std::move(text)) {}

    // The value with the text back under "text", as a plain value of the call.
    AgentJSON merged() && {
        if (text && value.object() != nullptr) value.object()->set("text", AgentJSON(std::move(*text)));
        return std::move(value);
    }

    AgentJSON value;
    std::optional<std::string> text;  // the "text" member of a plain-text answer, left out of value
};

class ToolService : public AgentBackend {
  public:
    // Catalog entries (pointers into AgentTools::all()), in catalog order.
    virtual std::vector<const AgentTool*> availableTools() const = 0;
    // Answers a call as `call` does, a plain-text form's text kept apart.
    virtual ToolResult answer(const std::string& tool, const AgentJSON& arguments, std::stop_token stop) {
        return call(tool, arguments, std::move(stop));
    }
};

}  // namespace qivo
