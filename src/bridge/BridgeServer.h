// BridgeServer: the app's side of the bridge. Creation makes the folder MCP private, takes the lock
// MCP/bridge.lock (one instance serves a folder), listens on 127.0.0.1 on a port the system chooses and
// publishes that port with a fresh token in MCP/bridge.json before it returns. Each connection carries
// one request line, answered by the handler, and is closed at the latest connectionLifetime after it was
// accepted. A client that closes its side while its request is being answered has given up: its call
// is stopped and no reply is sent. Destruction stops serving, removes MCP/bridge.json and releases the
// lock.
// Thread rules: one event-loop thread owns the listener and the connections; each handler call runs
// on a thread of its own (a CallExecutor), so a slow call holds up no other connection; beyond maxCalls
// in flight a request is answered "busy". The handler (not null) must accept concurrent calls; a call's
// stop token is requested when its connection ends, and destruction waits for running calls.
// Failures: creation throws AgentFailure "bridge_permissions" "Invalid bridge directory", "bridge_locked"
// "Cannot open bridge lock" or "Another Qivo instance owns the bridge", and passes system errors through.
// Requests get the error replies "incompatible_version", "unauthorized" and "bridge_failed".
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

#include "json/AgentBackend.h"

namespace qivo {

class BridgeServer {
  public:
    BridgeServer(const std::filesystem::path& support, std::shared_ptr<AgentBackend> handler,
                 std::chrono::milliseconds connectionLifetime = std::chrono::seconds(15),
                 std::size_t maxCalls = 512);
    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;
    ~BridgeServer();  // NOLINT(bugprone-exception-escape): see the definition

  private:
    class State;
    std::unique_ptr<State> state_;
};

}  // namespace qivo
