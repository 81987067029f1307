#include "mcp/MCPAdapter.h"

#include <string>

#include "json/MCPContract.h"
#include "mcp/ToolCatalogWatcher.h"
#include "platform/Clock.h"

namespace qivo::mcp {

namespace {

AgentJSON textItem(std::string text) {
    return AgentJSON::object({{"type", "text"}, {"text", std::move(text)}});
}

AgentJSON listTools(const ToolService& service) {
    JSONArray tools;
    for (const AgentTool* tool : service.availableTools()) tools.push_back(toolEntry(*tool));
    return AgentJSON::object({{"tools", std::move(tools)}});
}

void callTool(ToolService& service, const AgentJSON& params, std::stop_token stop, std::string& out) {
    const std::string* name = params["name"].string();
    if (name == nullptr)
        throw ProtocolError(ErrorCode::invalidParams, "Invalid params: name must be a string");
    const AgentJSON* given = params.object() != nullptr ? params.object()->find("arguments") : nullptr;
    // A null arguments member reads as none, as a null params does.
    if (given != nullptr && given->isNull()) given = nullptr;
    if (given != nullptr && given->object() == nullptr) {
        throw ProtocolError(ErrorCode::invalidParams, "Invalid params: arguments must be an object");
    }
    if (AgentTools::find(*name) == nullptr) {
        failureResult(AgentFailure("unknown_tool", *name)).appendText(out);
        return;
    }
    const AgentJSON arguments = given != nullptr ? *given : AgentJSON(JSONObject());
    const std::size_t start = out.size();
    try {
        writeToolResult(*name, service.call(*name, arguments, std::move(stop)), out);
        return;
    } catch (const AgentFailure& failure) {
        out.resize(start);
        failureResult(failure).appendText(out);
    } catch (const platform::CancelledError&) {
        throw;
    } catch (...) {
        out.resize(start);
        failureResult(AgentFailure("unavailable", "Local data is unavailable or has an unsupported format"))
            .appendText(out);
    }
}

}  // namespace

AgentJSON toolEntry(const AgentTool& tool) {
    const ToolAnnotations hints = tool.annotations();
    return AgentJSON::object({
        {"name", tool.name},
        {"description", tool.description},
        {"inputSchema", tool.schema()},
        {"annotations", AgentJSON::object({
                            {"readOnlyHint", hints.readOnly},
                            {"destructiveHint", hints.destructive},
                            {"idempotentHint", hints.idempotent},
                            {"openWorldHint", hints.openWorld},
                        })},
    });
}

void writeToolResult(std::string_view name, AgentJSON result, std::string& out) {
    std::string text = result.text();
    if (text.size() > maxResultBytes) {
        failureResult(AgentFailure("response_too_large", "Use smaller limit or a narrower query")).appendText(out);
        return;
    }
    if (const AgentTool* tool = AgentTools::find(name);
        tool != nullptr && tool->resultForm == ToolResultForm::plainText) {
        const std::string* format = result["format"].string();
        const std::string* transcript = result["text"].string();
        if (format != nullptr && *format == "text" && transcript != nullptr) {
            text = {};
            JSONObject rest;
            for (const auto& [key, value] : *result.object()) {
                if (key != "text") rest.set(key, value);
            }
            out += R"({"content":[{"text":)";
            AgentJSON::appendStringText(out, AgentJSON(std::move(rest)).text());
            out += R"(,"type":"text"},{"text":)";
            AgentJSON::appendStringText(out, *transcript);
            out += R"(,"type":"text"}],"isError":false})";
            return;
        }
    }
    // Structured content must be an object; a value relayed from the app may be anything. Its text is
    // the canonical text already made, so the value itself can go now.
    const bool structured = result.object() != nullptr;
    result = AgentJSON();
    out.reserve(out.size() + 2 * text.size() + 96);
    out += R"({"content":[{"text":)";
    AgentJSON::appendStringText(out, text);
    out += R"(,"type":"text"}],"isError":false)";
    if (structured) {
        out += R"(,"structuredContent":)";
        out += text;
    }
    out += '}';
}

AgentJSON toolResult(std::string_view name, AgentJSON result) {
    std::string out;
    writeToolResult(name, std::move(result), out);
    return AgentJSON::decode(out);
}

AgentJSON failureResult(const AgentFailure& failure) {
    AgentJSON error = AgentJSON::object({{"error", failure.json()}});
    return AgentJSON::object({
        {"content", AgentJSON::array({textItem(error.text())})},
        {"structuredContent", error},
        {"isError", true},
    });
}

std::unique_ptr<MCPServer> makeServer(ToolService& service, bool listChanged) {
    auto server = std::make_unique<MCPServer>(
        ServerIdentity{"qivo", std::string(MCPContract::serverVersion), listChanged});
    server->setRequestHandler("tools/list",
                              [&service](const AgentJSON&, std::stop_token) { return listTools(service); });
    server->setRequestWriter("tools/call",
                             [&service](const AgentJSON& params, std::stop_token stop, std::string& out) {
                                 callTool(service, params, std::move(stop), out);
                             });
    return server;
}

void serveStdio(ToolService& service, int in, int out, StdioOptions options) {
    std::unique_ptr<MCPServer> server = makeServer(service, true);
    StdioTransport transport(in, out, options.transport);
    // Declared last, so it is stopped before the transport it sends through goes away.
    ToolCatalogWatcher watcher(options.watchPeriod);
    server->setNotificationHandler("notifications/initialized",
                                   [&](const AgentJSON&) { watcher.start(*server, service); });
    transport.run(*server);
    watcher.stop();
}

HTTPExchangeResponse exchange(ToolService& service, const HTTPExchangeRequest& request) {
    return respondHTTP(*makeServer(service, false), request);
}

}  // namespace qivo::mcp
