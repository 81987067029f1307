/*
 * Dispatches parsed messages to registered handlers and builds the response text. `respond`
 * answers initialize and ping itself and looks up other methods in a table of writers, in which
 * plain request handlers are wrapped to fit. `notify` does the same for notifications but yields
 * no answer. Messages the server starts itself leave through the outlet given to `connect`, which
 * a mutex guards.
 */
#include "mcp/MCPServer.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "platform/Clock.h"

namespace qivo::mcp {

bool MCPServer::supportsProtocolVersion(std::string_view version) {
    return std::find(protocolVersions.begin(), protocolVersions.end(), version) != protocolVersions.end();
}

// Falls back to the first entry of `protocolVersions` when the request is unsupported or not a
// string, so the order of that list matters. The returned view may point into `requested`, which
// must stay alive while it is used.
std::string_view MCPServer::negotiate(const AgentJSON& requested) {
    const std::string* version = requested.string();
    return version != nullptr && supportsProtocolVersion(*version) ? std::string_view(*version)
                                                                   : protocolVersions.front();
}

MCPServer::MCPServer(ServerIdentity identity) : identity_(std::move(identity)) {}

void MCPServer::setRequestHandler(std::string method, RequestHandler handler) {
    setRequestWriter(std::move(method), [handler = std::move(handler)](
                                            const AgentJSON& params, std::stop_token stop, std::string& out) {
        handler(params, std::move(stop)).appendText(out);
    });
}

void MCPServer::setRequestWriter(std::string method, RequestWriter writer) {
    // Registering a method again replaces its earlier handler.
    requestHandlers_.insert_or_assign(std::move(method), std::move(writer));
}

void MCPServer::setNotificationHandler(std::string method, NotificationHandler handler) {
    notificationHandlers_.insert_or_assign(std::move(method), std::move(handler));
}

void MCPServer::connect(Outlet outlet) {
    std::lock_guard lock(outletMutex_);
    outlet_ = std::move(outlet);
}

// False for initialize and ping unless they were registered, since `respond` answers those without
// the table.
bool MCPServer::runsHandler(std::string_view method) const {
    return requestHandlers_.contains(method);
}

AgentJSON MCPServer::initializeResult(const AgentJSON& params) const {
    return AgentJSON::object({
        {"protocolVersion", std::string(negotiate(params["protocolVersion"]))},
        {"capabilities",
         AgentJSON::object({{"tools", AgentJSON::object({{"listChanged", identity_.listChanged}})}})},
        {"serverInfo", AgentJSON::object({{"name", identity_.name}, {"version", identity_.version}})},
    });
}

std::optional<std::string> MCPServer::respond(const Message& request, std::stop_token stop) const {
    // Requires a message of kind request; the id is dereferenced unchecked.
    const RequestId& id = *request.id;
    try {
        // Built-in methods are tested first, so a handler registered under either name is not
        // reached.
        if (request.method == "initialize") return resultText(id, initializeResult(request.params));
        if (request.method == "ping") return resultText(id, JSONObject());
        auto handler = requestHandlers_.find(request.method);
        if (handler == requestHandlers_.end()) {
            return errorText(id, ErrorCode::methodNotFound, "Method not found");
        }
        // Same layout as `resultText`, but the handler appends its result in place. If it throws,
        // this partial string is discarded and the handlers below start a new one.
        std::string response = "{\"id\":";
        response += id.text();
        response += ",\"jsonrpc\":\"2.0\",\"result\":";
        handler->second(request.params, std::move(stop), response);
        response += '}';
        return response;
    } catch (const platform::CancelledError&) {
        // No value means that no response is to be sent.
        return std::nullopt;
    } catch (const ProtocolError& error) {
        return errorText(id, error.code(), error.message());
    } catch (...) {
        return errorText(id, ErrorCode::internalError, "Internal error");
    }
}

// A notification without a handler is dropped silently. An exception from a handler reaches the
// caller, as nothing here catches it.
void MCPServer::notify(const Message& notification) const {
    auto handler = notificationHandlers_.find(notification.method);
    if (handler != notificationHandlers_.end()) handler->second(notification.params);
}

bool MCPServer::sendNotification(std::string_view method) const {
    // Held through the outlet call, so `connect` cannot replace the outlet while it is sending.
    // With no outlet set the result is false.
    std::lock_guard lock(outletMutex_);
    return outlet_ && outlet_(notificationText(method));
}

}  // namespace qivo::mcp
