/*
 * Connects a tool service to an `MCPServer` and shapes what its tools return into MCP results. A
 * tools/call goes through `callTool` to the service, and `writeToolResult` appends the outcome
 * straight to the response under construction. Output can therefore be half written when something
 * throws, so the writers remember where they began and cut back to that point. `serveStdio` keeps
 * one server and a catalog watcher for a whole session, while `exchange` builds a server for a
 * single request.
 */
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

// The list is built anew for each request, so it follows the service's current set of tools.
AgentJSON listTools(const ToolService& service) {
    JSONArray tools;
    for (const AgentTool* tool : service.availableTools()) tools.push_back(toolEntry(*tool));
    return AgentJSON::object({{"tools", std::move(tools)}});
}

// Malformed params throw ProtocolError, which `MCPServer::respond` turns into a JSON-RPC error.
// These checks stay outside the try block, whose last handler would report them as an unavailable
// tool.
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
    // An unknown name is answered as a failed tool result, not as a protocol error, and the
    // service is not called.
    if (AgentTools::find(*name) == nullptr) {
        failureResult(AgentFailure("unknown_tool", *name)).appendText(out);
        return;
    }
    const AgentJSON arguments = given != nullptr ? *given : AgentJSON(JSONObject());
    // `out` already holds the opening of the response with its id, so a rollback cuts to this
    // point and not to empty.
    const std::size_t start = out.size();
    try {
        writeToolResult(*name, service.answer(*name, arguments, std::move(stop)), out);
        return;
    } catch (const AgentFailure& failure) {
        out.resize(start);
        failureResult(failure).appendText(out);
    } catch (const platform::CancelledError&) {
        // Passed on so that `respond` sends nothing; the handler below would otherwise turn a
        // cancellation into a failure result.
        throw;
    } catch (...) {
        // Drops any partial result. The client gets a fixed message, and the text of the exception
        // is not passed on.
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

namespace {

void tooLarge(std::string& out) {
    failureResult(AgentFailure("response_too_large", "Use smaller limit or a narrower query"))
        .appendText(out);
}

// The plain-text form: the value without its text, then the text itself, no structured content. The
// size limit holds for the whole value, text included, whose canonical text is exactly this long.
void writePlainText(const AgentJSON& rest, const std::string& transcript, std::string& out) {
    const std::string restText = rest.text();
    const std::size_t start = out.size();
    try {
        out += R"({"content":[{"text":)";
        AgentJSON::appendStringText(out, restText);
        out += R"(,"type":"text"},{"text":)";
        const std::size_t textStart = out.size();
        AgentJSON::appendStringText(out, transcript);
        // Computes the length the value would have with its text put back, without building it.
        // For {"format":"text"} and the text hi, that is 17 + 8 + 4 = 29 bytes. An empty rest, {},
        // needs no comma before the member, so one byte comes off: 2 + 8 + 4 - 1 = 13.
        const std::size_t whole = restText.size() + std::string_view(R"(,"text":)").size() +
                                  (out.size() - textStart) - (restText.size() == 2 ? 1 : 0);
        if (whole > maxResultBytes) {
            // The size is known only once the escaped text is written, so an oversized result is
            // taken back and replaced by the failure.
            out.resize(start);
            tooLarge(out);
            return;
        }
        out += R"(,"type":"text"}],"isError":false})";
    } catch (...) {
        // Restores `out` here as well, since a caller other than `callTool` may not roll back
        // itself.
        out.resize(start);
        throw;
    }
}

// A value of the plain-text tool that still carries its text (a service that keeps it inside) is
// split here as the tool service splits its own.
void takeText(ToolResult& result) {
    const std::string* format = result.value["format"].string();
    JSONObject* fields = result.value.object();
    // Any other format, or a text that is not a string, leaves the result whole, and
    // `writeToolResult` then uses the structured form.
    if (format == nullptr || *format != "text" || fields == nullptr) return;
    AgentJSON* text = fields->find("text");
    if (text == nullptr || text->string() == nullptr) return;
    // Copied before the erase, because `text` points into the object being changed.
    result.text = *text->string();
    fields->erase("text");
}

}  // namespace

void writeToolResult(std::string_view name, ToolResult result, std::string& out) {
    const AgentTool* tool = AgentTools::find(name);
    const bool plainText = tool != nullptr && tool->resultForm == ToolResultForm::plainText;
    if (plainText && !result.text) takeText(result);
    // A plain-text tool whose result has no separate text, or whose value is no object, falls
    // through to the general form below.
    if (plainText && result.text && result.value.object() != nullptr) {
        writePlainText(result.value, *result.text, out);
        return;
    }
    AgentJSON value = std::move(result).merged();
    std::string text = value.text();
    // The limit applies to the canonical text alone. The finished response is larger, as it
    // carries that text escaped and, for an object, a second time as structured content.
    if (text.size() > maxResultBytes) {
        tooLarge(out);
        return;
    }
    // Structured content must be an object; a value relayed from the app may be anything. Its text is
    // the canonical text already made, so the value itself can go now.
    const bool structured = value.object() != nullptr;
    value = AgentJSON();
    // Room for both copies plus the fixed members around them. Escaping can lengthen the quoted
    // copy, so this is an estimate and not a bound.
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

// Writes the text and decodes it again, so both forms come from the same code and cannot drift
// apart.
AgentJSON toolResult(std::string_view name, AgentJSON result) {
    std::string out;
    writeToolResult(name, std::move(result), out);
    return AgentJSON::decode(out);
}

// The error is given twice, as text and as structured content, so a client reading either one sees
// the same failure.
AgentJSON failureResult(const AgentFailure& failure) {
    AgentJSON error = AgentJSON::object({{"error", failure.json()}});
    return AgentJSON::object({
        {"content", AgentJSON::array({textItem(error.text())})},
        {"structuredContent", error},
        {"isError", true},
    });
}

// The handlers hold `service` by reference, so it must outlive the returned server. tools/call is
// registered as a writer so that a large result goes directly into the response without becoming a
// JSON value first.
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
    // Has to be registered before `run` starts reading. The lambda holds references to the locals
    // here, so the server must not be used for notifications after this function returns.
    server->setNotificationHandler("notifications/initialized",
                                   [&](const AgentJSON&) { watcher.start(*server, service); });
    transport.run(*server);
    watcher.stop();
}

HTTPExchangeResponse exchange(ToolService& service, const HTTPExchangeRequest& request) {
    // The temporary server lives until the end of this statement, and the response is returned by
    // value, so nothing in it depends on the server.
    return respondHTTP(*makeServer(service, false), request);
}

}  // namespace qivo::mcp
