// MCPServer: one MCP endpoint, whatever the transport. It answers the lifecycle itself (`initialize`
// with protocol version negotiation, `ping`, unknown methods), hands other requests to the handlers
// it was given, runs notification handlers, and sends notifications through the outlet that its
// transport connects.
// Thread rules: configure (handlers) before a transport starts; then `respond`, `notify` and
// `sendNotification` may run concurrently from any thread.
// Failures: `respond` never throws. A handler's ProtocolError keeps its code; any other exception is
// an internal error; platform::CancelledError means no response at all.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "json/AgentJSON.h"
#include "mcp/JSONRPC.h"

namespace qivo::mcp {

struct ServerIdentity {
    std::string name;
    std::string version;
    bool listChanged = false;
};

class MCPServer {
  public:
    // The result object of a request, given its params (an object, or null when absent).
    using RequestHandler = std::function<AgentJSON(const AgentJSON& params, std::stop_token stop)>;
    // Appends the JSON text of the result object to out (which holds the response's beginning), for
    // results large enough that building a value of them first would cost a copy.
    using RequestWriter =
        std::function<void(const AgentJSON& params, std::stop_token stop, std::string& out)>;
    using NotificationHandler = std::function<void(const AgentJSON& params)>;
    // Sends one message text; false when it cannot (the client is gone).
    using Outlet = std::function<bool(std::string_view message)>;

    // Newest first; the first is the one answered to an unknown or missing request.
    static constexpr std::array<std::string_view, 4> protocolVersions = {"2025-11-25", "2025-06-18",
                                                                         "2025-03-26", "2024-11-05"};
    static bool supportsProtocolVersion(std::string_view version);
    // The revision answered to an initialize request asking for `requested` (any JSON value).
    static std::string_view negotiate(const AgentJSON& requested);

    explicit MCPServer(ServerIdentity identity);
    MCPServer(const MCPServer&) = delete;
    MCPServer& operator=(const MCPServer&) = delete;

    void setRequestHandler(std::string method, RequestHandler handler);
    void setRequestWriter(std::string method, RequestWriter writer);
    void setNotificationHandler(std::string method, NotificationHandler handler);
    void connect(Outlet outlet);

    // Whether the method runs a handler, which may wait: transports run those off their reading thread.
    bool runsHandler(std::string_view method) const;
    // The response text for a request, or none when the request was cancelled.
    std::optional<std::string> respond(const Message& request, std::stop_token stop) const;
    // Runs the notification's handler; unknown notifications are ignored.
    void notify(const Message& notification) const;
    // Sends a notification without params; false when no outlet is connected or sending fails.
    bool sendNotification(std::string_view method) const;

  private:
    AgentJSON initializeResult(const AgentJSON& params) const;

    ServerIdentity identity_;
    std::map<std::string, RequestWriter, std::less<>> requestHandlers_;
    std::map<std::string, NotificationHandler, std::less<>> notificationHandlers_;
    mutable std::mutex outletMutex_;
    Outlet outlet_;
};

}  // namespace qivo::mcp
