// Start-up and warm-call costs of the real binary on the bundled demo library, app not running:
//   1. `qivo-mcp --check`: median wall time and peak RSS over many runs, beside /bin/true run the same
//      way in the same run (the cost of starting any process here);
//   2. stdio start-up: from spawning the helper to its answer to `initialize`, median over many runs
//      beside /bin/true's whole run, the page faults of both, and the idle helper's resident set
//      after the handshake, by mapping (what the libraries cost in pages mapped and touched at start);
//   3. warm `tools/call` of qivo_get_status over one stdio session: median and p99 round trip.
// Not a Google Benchmark: whole processes are measured, and peak RSS comes from wait4.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/ChildProcess.h"
#include "fixtures/DemoLibrary.h"
#include "fixtures/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern "C" char** environ;

struct Run {
    double milliseconds;
    long peakKilobytes;
    long pageFaults;
};

Run spawnAndWait(std::vector<std::string> argv) {
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const auto end = Clock::now();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", pointers[0]);
        std::exit(1);
    }
    return {std::chrono::duration<double, std::milli>(end - start).count(), usage.ru_maxrss, usage.ru_minflt};
}

const char* const initializeRequest =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n";

long childrenPageFaults() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_minflt;
}

// Milliseconds from spawning the helper to the first line of its answer to initialize, and the page
// faults of its whole run (each costs several microseconds here: most of a start-up is faults).
Run startToInitialized(const fs::path& support) {
    const long faultsBefore = childrenPageFaults();
    const auto start = Clock::now();
    qivo::test::ChildProcess server(QIVO_BINARY, {"--app-support", support.string()});
    server.write(initializeRequest);
    server.readLine();
    const auto end = Clock::now();
    server.closeInput();
    server.wait();
    return {std::chrono::duration<double, std::milli>(end - start).count(), 0,
            childrenPageFaults() - faultsBefore};
}

// Resident kilobytes of each mapped file (anonymous memory, heap and stacks under their names).
std::vector<std::pair<long, std::string>> residentByMapping(pid_t pid) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, long> kilobytes;
    std::string line, mapping;
    while (std::getline(smaps, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first == "Rss:") {
            long size = 0;
            fields >> size;
            kilobytes[mapping] += size;
        } else if (first.find('-') != std::string::npos && first.back() != ':') {
            // A mapping's header: range, permissions, offset, device, inode, then the path if any.
            std::string permissions, offset, device, inode;
            fields >> permissions >> offset >> device >> inode;
            std::getline(fields >> std::ws, mapping);
            if (mapping.empty()) mapping = "[anonymous]";
        }
    }
    std::vector<std::pair<long, std::string>> sorted;
    for (auto& [name, size] : kilobytes) sorted.emplace_back(size, name);
    std::sort(sorted.rbegin(), sorted.rend());
    return sorted;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
    qivo::test::TempDir temp;
    const fs::path support = qivo::test::copyDemoLibrary(QIVO_SOURCE_DIR, temp.path());

    // Interleaved, so both see the same machine load.
    std::vector<double> trueTimes, checkTimes;
    long trueRSS = 0, checkRSS = 0;
    for (int i = 0; i < runs; ++i) {
        const Run baseline = spawnAndWait({"/bin/true"});
        const Run check = spawnAndWait({QIVO_BINARY, "--app-support", support.string(), "--check"});
        trueTimes.push_back(baseline.milliseconds);
        checkTimes.push_back(check.milliseconds);
        trueRSS = std::max(trueRSS, baseline.peakKilobytes);
        checkRSS = std::max(checkRSS, check.peakKilobytes);
    }
    const double trueMedian = percentile(trueTimes, 0.5), checkMedian = percentile(checkTimes, 0.5);
    std::printf("--check over %d runs: median %.2f ms, peak RSS %.1f MB (budget: 5 ms, 8 MB)\n", runs,
                checkMedian, static_cast<double>(checkRSS) / 1024);
    std::printf("/bin/true same run:  median %.2f ms, peak RSS %.1f MB\n", trueMedian,
                static_cast<double>(trueRSS) / 1024);
    std::printf("ratio --check / true: %.2f x\n\n", checkMedian / trueMedian);

    std::vector<double> startTimes, trueAgain, startFaults, trueFaults;
    for (int i = 0; i < runs; ++i) {
        const Run baseline = spawnAndWait({"/bin/true"});
        const Run started = startToInitialized(support);
        trueAgain.push_back(baseline.milliseconds);
        trueFaults.push_back(static_cast<double>(baseline.pageFaults));
        startTimes.push_back(started.milliseconds);
        startFaults.push_back(static_cast<double>(started.pageFaults));
    }
    const double startMedian = percentile(startTimes, 0.5);
    std::printf(
        "stdio start-up to the initialize answer over %d runs: median %.2f ms (budget: 3 ms); "
        "/bin/true %.2f ms = %.2f x\n",
        runs, startMedian, percentile(trueAgain, 0.5), startMedian / percentile(trueAgain, 0.5));
    std::printf("page faults of the whole run: median %.0f; /bin/true %.0f\n", percentile(startFaults, 0.5),
                percentile(trueFaults, 0.5));

    qivo::test::ChildProcess server(QIVO_BINARY, {"--app-support", support.string()});
    server.write(initializeRequest);
    server.readLine();
    server.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                 "\n");
    // The tool-list watcher starts after the handshake and polls once a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    long idle = 0;
    const auto mappings = residentByMapping(server.pid());
    for (const auto& [kilobytes, name] : mappings) idle += kilobytes;
    std::printf("idle resident set after the handshake: %.2f MiB (budget: 5.5 MiB); by mapping:\n",
                static_cast<double>(idle) / 1024);
    for (std::size_t i = 0; i < mappings.size() && i < 12; ++i) {
        std::printf("  %6ld kB  %s\n", mappings[i].first, mappings[i].second.c_str());
    }
    std::printf("\n");
    const int calls = runs * 10;
    std::vector<double> callTimes;
    for (int i = 1; i <= calls + 100; ++i) {
        const std::string request =
            R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
            R"(,"method":"tools/call","params":{"name":"qivo_get_status","arguments":{}}})"
            "\n";
        const auto start = Clock::now();
        server.write(request);
        server.readLine();
        const auto end = Clock::now();
        if (i > 100) callTimes.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    server.closeInput();
    server.wait();
    std::printf(
        "warm qivo_get_status over stdio, %d calls: median %.3f ms, p99 %.3f ms (budget: median 1 ms)\n",
        calls, percentile(callTimes, 0.5), percentile(callTimes, 0.99));
    return 0;
}
