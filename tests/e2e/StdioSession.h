// StdioSession: the real qivo-mcp over stdio on a fixture library, and the bridge peer playing the
// app, for end-to-end tests. Requests are written as lines; responses are matched by id, and
// notifications that arrive meanwhile are kept for the test to inspect.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fixtures/ChildProcess.h"
#include "fixtures/LibraryBuilder.h"
#include "json/AgentJSON.h"

namespace qivo::test {

// The app side: tools/qivo-bridge-peer serving the library's support folder until destroyed.
class BridgePeer {
  public:
    BridgePeer(const LibraryBuilder& library, std::vector<std::string> options = {});
    ~BridgePeer();

    // SIGSTOP makes a hung app (the peer is let go on again when it is destroyed).
    void signal(int number) { process_.signal(number); }

  private:
    ChildProcess process_;
};

class StdioSession {
  public:
    StdioSession(const LibraryBuilder& library, std::vector<std::string> options = {});

    // Sends a request and returns its whole response message.
    AgentJSON request(const std::string& method, const AgentJSON& params);
    // tools/call; returns the MCP tool result.
    AgentJSON callTool(const std::string& name, const AgentJSON& arguments);
    void sendLine(const std::string& line);
    // The next message on standard output.
    AgentJSON next(std::chrono::milliseconds deadline = std::chrono::seconds(10));

    std::vector<AgentJSON> notifications;
    ChildProcess& process() { return *process_; }

  private:
    std::unique_ptr<ChildProcess> process_;
    int nextId_ = 0;
};

}  // namespace qivo::test
