// The real binary under load over one stdio session, with tools/qivo-bridge-peer as the app:
//   1. 100,000 pipelined mixed calls (status, qivo_list_meetings, qivo_get_meeting, forwarded
//      qivo_create_task and qivo_rename_meeting), written by one thread while another reads: every
//      request must be answered once, with its real result; wall time against as many pings
//      pipelined the same way in the same run, and the helper's peak resident set;
//   2. 2,000 forwarded answers of 1.9 MB each, read slowly, and not read at all for a while before
//      being read: the peak resident set against twice the answer budget plus 64 MiB.
// Not a Google Benchmark: whole processes are measured, peaks from /proc/<pid>/status (VmHWM).
// Run: build/release/bench/stdio_load_bench [calls] [large calls]
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/ChildProcess.h"
#include "fixtures/Identifiers.h"
#include "fixtures/LibraryBuilder.h"
#include "fixtures/ProcessStatus.h"
#include "json/AgentJSON.h"
#include "mcp/RequestDispatcher.h"

namespace {

using qivo::AgentJSON;
using qivo::JSONArray;
using qivo::test::ChildProcess;
using qivo::test::LibraryBuilder;

constexpr const char* project = qivo::test::projectA;
constexpr const char* meeting = "9F1E2D3C-4B5A-4968-8776-655443322110";
constexpr const char* taskProject = "C3D4E5F6-A7B8-4C9D-8E0F-1A2B3C4D5E6F";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "stdio_load_bench: %s\n", what.c_str());
    std::exit(1);
}

std::string request(int id, const std::string& method, const std::string& params) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" +
           params + "}\n";
}

std::string toolCall(int id, const std::string& tool, const std::string& arguments) {
    return request(id, "tools/call", R"({"name":")" + tool + R"(","arguments":)" + arguments + "}");
}

std::string mixedCall(int id) {
    const std::string revision(64, 'a');
    switch (id % 5) {
        case 0:
            return toolCall(id, "qivo_get_status", "{}");
        case 1:
            return toolCall(id, "qivo_list_meetings", R"({"limit":20})");
        case 2:
            return toolCall(id, "qivo_get_meeting", std::string(R"({"meeting_id":")") + meeting + "\"}");
        case 3:
            return toolCall(id, "qivo_create_task",
                            std::string(R"({"title":"T","project_id":")") + taskProject +
                                R"(","request_id":"r)" + std::to_string(id) + "\"}");
        default:
            return toolCall(id, "qivo_rename_meeting",
                            std::string(R"({"meeting_id":")") + meeting +
                                R"(","title":"R","expected_revision":")" + revision + "\"}");
    }
}

struct Run {
    double seconds;
    long peakKB;
};

// The id of an answer written in canonical form, where "id" is the first key (errors put "error"
// first, and count as wrong).
std::optional<int> answerId(const std::string& line) {
    constexpr std::string_view prefix = R"({"id":)";
    if (!line.starts_with(prefix)) return std::nullopt;
    int id = 0;
    const char* end = line.data() + line.size();
    const auto [stop, error] = std::from_chars(line.data() + prefix.size(), end, id);
    if (error != std::errc() || stop == end || *stop != ',') return std::nullopt;
    return id;
}

// Writes the lines from one thread while this one reads every answer; each id must be answered once
// and pass the check, which looks at the text (the client must not be what limits the rate).
template <typename Check>
Run pipelined(ChildProcess& helper, int count, const std::string& lines, Check check) {
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] { helper.write(lines); });
    std::vector<bool> answered(static_cast<std::size_t>(count) + 1, false);
    for (int i = 0; i < count; ++i) {
        const std::optional<std::string> line = helper.readLine(std::chrono::seconds(60));
        if (!line) fail("the helper stopped answering after " + std::to_string(i));
        const std::optional<int> id = answerId(*line);
        if (!id || *id < 1 || *id > count || answered[static_cast<std::size_t>(*id)])
            fail("stray answer " + *line);
        answered[static_cast<std::size_t>(*id)] = true;
        if (!check(*id, *line)) fail("wrong answer " + line->substr(0, 400));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    writer.join();
    return {seconds, qivo::test::statusField(helper.pid(), "VmHWM")};
}

Run pings(const LibraryBuilder& library, int count) {
    ChildProcess helper(QIVO_BINARY, {"--app-support", library.support().string()});
    std::string lines;
    for (int id = 1; id <= count; ++id) lines += request(id, "ping", "{}");
    const Run run = pipelined(helper, count, lines, [](int, const std::string& answer) {
        return answer.ends_with(R"("result":{}})");
    });
    helper.closeInput();
    helper.wait();
    return run;
}

Run mixed(const LibraryBuilder& library, int count) {
    ChildProcess helper(QIVO_BINARY, {"--app-support", library.support().string(), "--recordings-root",
                                      library.recordings().string()});
    std::string lines;
    for (int id = 1; id <= count; ++id) lines += mixedCall(id);
    const Run run = pipelined(helper, count, lines, [](int id, const std::string& answer) {
        if (answer.find(R"("isError":false)") == std::string::npos) return false;
        // The peer echoes forwarded calls: the answer must be the app's, not a refusal.
        if (id % 5 == 3) return answer.find(R"(\"tool\":\"qivo_create_task\")") != std::string::npos;
        if (id % 5 == 4) return answer.find(R"(\"tool\":\"qivo_rename_meeting\")") != std::string::npos;
        return true;
    });
    helper.closeInput();
    helper.wait();
    return run;
}

// 2,000 large answers; the reader takes chunkBytes, then pauses; before that it reads nothing for
// `deaf` (the client that stops reading, then comes back).
long large(const LibraryBuilder& library, int count, std::size_t chunkBytes, std::chrono::milliseconds pause,
           std::chrono::milliseconds deaf) {
    ChildProcess helper(QIVO_BINARY, {"--app-support", library.support().string()});
    std::string lines;
    for (int id = 1; id <= count; ++id) {
        lines += toolCall(id, "qivo_get_merge_job", R"({"request_id":"r"})");
    }
    std::thread writer([&] { helper.write(lines); });
    std::this_thread::sleep_for(deaf);
    // The answers differ only in their ids: the first tells how many bytes are left to read.
    const std::optional<std::string> first = helper.readLine(std::chrono::seconds(60));
    if (!first) fail("no large answer");
    const std::optional<double> firstId = AgentJSON::decode(*first)["id"].number();
    if (first->size() < 3'000'000 || !firstId) fail("a short answer: " + first->substr(0, 300));
    const auto digits = [](int n) { return std::to_string(n).size(); };
    const std::size_t base = first->size() + 1 - digits(static_cast<int>(*firstId));
    std::size_t left = 0;
    for (int id = 1; id <= count; ++id) left += base + digits(id);
    left -= first->size() + 1;
    int whole = 1;
    std::size_t lineBytes = 0;
    std::size_t shortest = std::string::npos;
    while (left > 0) {
        const std::string chunk = helper.read(std::min(chunkBytes, left), std::chrono::seconds(60));
        if (chunk.empty()) fail("the helper ended after " + std::to_string(whole) + " large answers");
        left -= chunk.size();
        for (const char c : chunk) {
            ++lineBytes;
            if (c != '\n') continue;
            ++whole;
            shortest = std::min(shortest, lineBytes);
            lineBytes = 0;
        }
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    // A refusal or a failure would be a short line, and the count would be off.
    if (whole != count || shortest < base - 1) fail("an answer of " + std::to_string(shortest) + " bytes");
    writer.join();
    const long peak = qivo::test::statusField(helper.pid(), "VmHWM");
    helper.closeInput();
    helper.wait();
    return peak;
}

AgentJSON largeResult() {
    JSONArray models;
    for (int i = 0; i < 1900; ++i)
        models.push_back(AgentJSON(std::string(990, static_cast<char>('a' + i % 26))));
    return AgentJSON::object({{"models", std::move(models)}});
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 100'000;
    const int largeCalls = argc > 2 ? std::atoi(argv[2]) : 2'000;

    LibraryBuilder library;
    library.addMeeting({.id = meeting, .projectID = project});
    for (unsigned i = 1; i <= 40; ++i)
        library.addMeeting({.id = qivo::test::numberedUUID(i), .projectID = project});
    library.allowEverything();
    const auto script = library.supportFile(
        "script.json",
        AgentJSON::object({{"qivo_get_merge_job", AgentJSON::object({{"result", largeResult()}})}}).text());
    ChildProcess peer(QIVO_BRIDGE_PEER,
                      {"--app-support", library.support().string(), "--script", script.string()});
    peer.readLine();

    const Run pingsBefore = pings(library, calls);
    const Run load = mixed(library, calls);
    const Run pingsAfter = pings(library, calls);
    const double pingSeconds = std::min(pingsBefore.seconds, pingsAfter.seconds);
    std::printf("%d pipelined pings: %.2f s (%.0f/s), peak %.1f MiB\n", calls, pingSeconds,
                calls / pingSeconds, static_cast<double>(pingsBefore.peakKB) / 1024);
    std::printf("%d pipelined mixed calls: %.2f s (%.0f/s) = %.1f x the pings, peak %.1f MiB (budget 128)\n",
                calls, load.seconds, calls / load.seconds, load.seconds / pingSeconds,
                static_cast<double>(load.peakKB) / 1024);

    const double budgetMiB =
        static_cast<double>(qivo::mcp::RequestDispatcher::Limits{}.answerBudgetBytes) / (1 << 20);
    const double allowedMiB = 2 * budgetMiB + 64;
    using std::chrono::milliseconds;
    if (largeCalls <= 0) return 0;
    const long slow = large(library, largeCalls, 1 << 20, milliseconds(2), milliseconds(0));
    std::printf("%d answers of 1.9 MB read slowly: peak %.1f MiB (at most %.0f)\n", largeCalls,
                static_cast<double>(slow) / 1024, allowedMiB);
    const long stopped = large(library, largeCalls, 1 << 20, milliseconds(0), milliseconds(5000));
    std::printf("%d answers of 1.9 MB, not read for 5 s: peak %.1f MiB (at most %.0f)\n", largeCalls,
                static_cast<double>(stopped) / 1024, allowedMiB);
    peer.signal(SIGTERM);
    peer.wait();
    return 0;
}
