// Memory of large results in the real binary over stdio, with tools/qivo-bridge-peer answering a
// forwarded read with a result of about 1.9 MB:
//   1. one call: the peak resident set above the idle helper's, in results (how many copies of the
//      result's canonical text the way out holds at once);
//   2. sixteen such calls at once: the peak above idle, against sixteen results, and what stays
//      resident once all are answered and the helper is idle again.
// Not a Google Benchmark: whole processes are measured, from /proc/<pid>/status (VmHWM, VmRSS).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/ChildProcess.h"
#include "fixtures/LibraryBuilder.h"
#include "fixtures/ProcessStatus.h"
#include "json/AgentJSON.h"

namespace {

using qivo::AgentJSON;
using qivo::JSONArray;
using qivo::JSONObject;
using qivo::test::ChildProcess;

using qivo::test::statusField;

AgentJSON largeResult() {
    JSONArray models;
    for (int i = 0; i < 1900; ++i)
        models.push_back(AgentJSON(std::string(990, static_cast<char>('a' + i % 26))));
    return AgentJSON::object({{"models", std::move(models)}});
}

std::string callLine(int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"qivo_get_merge_job","arguments":{"request_id":"r"}}})"
           "\n";
}

struct Figures {
    long idleBefore;  // kB
    long peak;
    long idleAfter;  // 0.2 s after the last answer
    long idleLater;  // once idle threads have ended
};

Figures measure(const qivo::test::LibraryBuilder& library, int concurrent) {
    ChildProcess helper(QIVO_BINARY, {"--app-support", library.support().string()});
    // One small call first, so that code and the first allocations are resident before the baseline.
    helper.write(R"({"jsonrpc":"2.0","id":0,"method":"tools/call","params":{"name":"qivo_get_status"}})"
                 "\n");
    helper.readLine();
    const long idleBefore = statusField(helper.pid(), "VmRSS");
    std::string lines;
    for (int id = 1; id <= concurrent; ++id) lines += callLine(id);
    helper.write(lines);
    for (int id = 1; id <= concurrent; ++id) helper.readLine(std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long idleAfter = statusField(helper.pid(), "VmRSS");
    // Idle threads linger 5 s before they end, and what they keep (a parser's buffers) with them.
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    const Figures figures{idleBefore, statusField(helper.pid(), "VmHWM"), idleAfter,
                          statusField(helper.pid(), "VmRSS")};
    helper.closeInput();
    helper.wait();
    return figures;
}

}  // namespace

int main() {
    qivo::test::LibraryBuilder library;
    library.allowEverything();
    const AgentJSON result = largeResult();
    const double resultKB = static_cast<double>(result.text().size()) / 1024;
    const auto script = library.supportFile(
        "script.json",
        AgentJSON::object({{"qivo_get_merge_job", AgentJSON::object({{"result", result}})}}).text());
    ChildProcess peer(QIVO_BRIDGE_PEER,
                      {"--app-support", library.support().string(), "--script", script.string()});
    peer.readLine();

    std::printf("result: %.0f kB of canonical text\n", resultKB);
    for (const int concurrent : {1, 16}) {
        const Figures f = measure(library, concurrent);
        const double above = static_cast<double>(f.peak - f.idleBefore);
        const double kept = static_cast<double>(f.idleAfter - f.idleBefore);
        const double keptLater = static_cast<double>(f.idleLater - f.idleBefore);
        std::printf(
            "%2d at once: idle %.1f MB, peak +%.1f MB = %.2f x (%d x result), idle after +%.1f MB = %.2f x, "
            "6 s later +%.1f MB = %.2f x\n",
            concurrent, static_cast<double>(f.idleBefore) / 1024, above / 1024,
            above / (resultKB * concurrent), concurrent, kept / 1024, kept / (resultKB * concurrent),
            keptLater / 1024, keptLater / (resultKB * concurrent));
    }
    peer.signal(SIGTERM);
    peer.wait();
    return 0;
}
