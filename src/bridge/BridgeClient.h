// BridgeClient: the helper's side of the bridge. Each forwarded call first asks the app for its status
// (the probe) and checks the contract, then sends the call; every request reads MCP/bridge.json afresh
// and has its own loopback connection and deadline, so nothing is kept between calls. Nothing is sent
// unless the app holds MCP/bridge.lock and the listener on the endpoint's port belongs to this user: a
// stale endpoint's port may have been taken by anyone.
// Thread rules: immutable; concurrent calls each run their own exchange on the calling thread.
// Failures: AgentFailure for every refusal ("app_unavailable", "request_too_large", "bridge_failed",
// "bridge_timeout", "incompatible_version", "message_too_large" and whatever the app replies);
// JSONParseError for a reply that is not JSON; platform::CancelledError, at once and with the connection
// closed, when stop is requested.
#pragma once

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>

#include "json/AgentBackend.h"
#include "json/AgentJSON.h"

namespace qivo {

class BridgeClient final : public AgentBackend {
  public:
    explicit BridgeClient(std::filesystem::path support,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // The status tool is sent as it is; any other tool after a probe of the status.
    AgentJSON call(const std::string& tool, const AgentJSON& arguments, std::stop_token stop) override;

    // One request and its reply over a new connection, within the timeout.
    AgentJSON send(const std::string& tool, const AgentJSON& arguments, std::stop_token stop) const;

  private:
    std::filesystem::path support_;
    std::chrono::milliseconds timeout_;
};

}  // namespace qivo
