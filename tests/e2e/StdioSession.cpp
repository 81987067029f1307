#include "StdioSession.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <stdexcept>

namespace qivo::test {

BridgePeer::BridgePeer(const LibraryBuilder& library, std::vector<std::string> options)
    : process_(QIVO_BRIDGE_PEER, [&] {
          std::vector<std::string> arguments{"--app-support", library.support().string()};
          arguments.insert(arguments.end(), options.begin(), options.end());
          return arguments;
      }()) {
    if (process_.readLine() != "ready") throw std::runtime_error("bridge peer did not start");
}

BridgePeer::~BridgePeer() {
    // A stopped peer would not see the SIGTERM.
    process_.signal(SIGCONT);
    process_.signal(SIGTERM);
    // A destructor must not throw: a peer still running past the deadline fails the test, and
    // ChildProcess then kills and reaps it.
    try {
        process_.wait();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "bridge peer did not end: " << error.what();
    }
}

StdioSession::StdioSession(const LibraryBuilder& library, std::vector<std::string> options) {
    std::vector<std::string> arguments{"--app-support", library.support().string(), "--recordings-root",
                                       library.recordings().string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    process_ = std::make_unique<ChildProcess>(QIVO_BINARY, std::move(arguments));
}

void StdioSession::sendLine(const std::string& line) {
    process_->write(line + "\n");
}

AgentJSON StdioSession::next(std::chrono::milliseconds deadline) {
    const std::optional<std::string> line = process_->readLine(deadline);
    if (!line) throw std::runtime_error("qivo-mcp closed its output");
    return AgentJSON::decode(*line);
}

AgentJSON StdioSession::request(const std::string& method, const AgentJSON& params) {
    const int id = nextId_++;
    sendLine(
        AgentJSON::object({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}).text());
    while (true) {
        AgentJSON message = next();
        if (message["id"] == AgentJSON(id)) return message;
        notifications.push_back(std::move(message));
    }
}

AgentJSON StdioSession::callTool(const std::string& name, const AgentJSON& arguments) {
    return request("tools/call", AgentJSON::object({{"name", name}, {"arguments", arguments}}))["result"];
}

}  // namespace qivo::test
