// StdioClient: the real qivo-mcp over one stdio session on a fixture library, for benchmarks that time
// whole tools/call round trips; and the two timing helpers those benchmarks share.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/LibraryBuilder.h"
#include "fixtures/StdioSession.h"

namespace qivo::bench {

inline double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

template <typename Work>
double millisecondsOf(Work work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The shared stdio session, opened as a client opens it, with the raw round trips a timed path needs.
class StdioClient {
  public:
    explicit StdioClient(const test::LibraryBuilder& library)
        : StdioClient(library.support(), library.recordings()) {}
    StdioClient(const std::filesystem::path& support, const std::filesystem::path& recordings)
        : session_(support, recordings) {
        session_.initialize();
    }
    ~StdioClient() {
        session_.process().closeInput();
        session_.process().wait();
    }

    // One tools/call round trip; the answer line, whatever it says (none when the server ended).
    std::optional<std::string> answer(const std::string& tool, const std::string& arguments) {
        session_.sendLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id_) +
                          R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" +
                          arguments + "}}");
        return session_.readLine();
    }

    // One tools/call round trip; the answer line, which must be a tool result without error (the
    // benchmark ends otherwise).
    std::string call(const std::string& tool, const std::string& arguments) {
        std::optional<std::string> line = answer(tool, arguments);
        if (!line || line->find(R"("isError":true)") != std::string::npos ||
            line->find(R"("result")") == std::string::npos) {
            std::fprintf(stderr, "%s failed: %s\n", tool.c_str(),
                         line ? line->substr(0, 300).c_str() : "no answer");
            std::exit(1);
        }
        return std::move(*line);
    }

    pid_t pid() { return session_.process().pid(); }

  private:
    test::StdioSession session_;
    int id_ = 0;
};

}  // namespace qivo::bench
