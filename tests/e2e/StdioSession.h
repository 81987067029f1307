// The app side of end-to-end tests: tools/qivo-bridge-peer serving a library's support folder; with
// the stdio session of the fixtures, which starts the helper itself.
#pragma once

#include <string>
#include <vector>

#include "fixtures/ChildProcess.h"
#include "fixtures/LibraryBuilder.h"
#include "fixtures/StdioSession.h"

namespace qivo::test {

// tools/qivo-bridge-peer serving the library's support folder until destroyed.
class BridgePeer {
  public:
    BridgePeer(const LibraryBuilder& library, std::vector<std::string> options = {});
    ~BridgePeer();

    // SIGSTOP makes a hung app (the peer is let go on again when it is destroyed).
    void signal(int number) { process_.signal(number); }

  private:
    ChildProcess process_;
};

}  // namespace qivo::test
