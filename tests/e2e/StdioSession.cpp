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

}  // namespace qivo::test
