// HTTP mode under load: `tools/call` of qivo_list_projects on the bundled demo library, each request
// on its own connection ("Connection: close"), driven by wrk at 1, 8 and 32 connections. Beside it in
// the same run, the floor of this machine: a one-thread server in this process that answers every
// request with a fixed 200 and closes, driven by the same wrk the same way.
//   build/release/bench/http_bench [seconds per run]        (needs wrk: apt-get install wrk)
// Not a Google Benchmark: whole processes and wrk's own figures.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "access/MCPHTTPToken.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/DemoLibrary.h"
#include "fixtures/LoopbackHTTP.h"
#include "fixtures/TempDir.h"
#include "json/AgentJSON.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* wrkPath = "/usr/bin/wrk";
// The helper against the one-thread fixed-answer server, both driven alike in the same run.
constexpr double floorBudget = 2.5;
const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                         R"("params":{"name":"qivo_list_projects","arguments":{}}})";

struct Figures {
    double requestsPerSecond = 0;
    std::string p50, p90, p99;
    std::string errors;  // non-2xx responses and socket errors, as wrk reports them
};

std::string luaString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

fs::path writeScript(const fs::path& folder, const std::string& token) {
    const fs::path script = folder / "post.lua";
    std::ofstream(script) << "wrk.method = \"POST\"\n"
                          << "wrk.body = " << luaString(call) << "\n"
                          << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                          << "wrk.headers[\"Accept\"] = \"application/json, text/event-stream\"\n"
                          << "wrk.headers[\"Authorization\"] = " << luaString("Bearer " + token) << "\n"
                          << "wrk.headers[\"Connection\"] = \"close\"\n";
    fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);
    return script;
}

std::string match(const std::string& text, const std::string& pattern) {
    std::smatch found;
    return std::regex_search(text, found, std::regex(pattern)) ? found[1].str() : std::string();
}

Figures runWrk(std::uint16_t port, int connections, int seconds, const fs::path& script) {
    const int threads = std::min(connections, 4);
    qivo::test::ChildProcess wrk(wrkPath,
                                 {"-t", std::to_string(threads), "-c", std::to_string(connections), "-d",
                                  std::to_string(seconds) + "s", "--latency", "-s", script.string(),
                                  "http://127.0.0.1:" + std::to_string(port) + "/mcp"});
    const std::string output = wrk.readAll(std::chrono::seconds(seconds + 30));
    wrk.wait();
    Figures figures;
    figures.requestsPerSecond = std::atof(match(output, R"(Requests/sec:\s+([0-9.]+))").c_str());
    figures.p50 = match(output, R"(\n\s+50%\s+(\S+))");
    figures.p90 = match(output, R"(\n\s+90%\s+(\S+))");
    figures.p99 = match(output, R"(\n\s+99%\s+(\S+))");
    const std::string non2xx = match(output, R"(Non-2xx or 3xx responses:\s+(\d+))");
    const std::string socket = match(output, R"(Socket errors:([^\n]+))");
    if (!non2xx.empty()) figures.errors += "non-2xx " + non2xx + " ";
    if (!socket.empty()) figures.errors += "socket errors" + socket;
    return figures;
}

struct CPUTime {
    double loop = 0;     // the event loops, all together
    double process = 0;  // every thread
};

// User plus system time from /proc, in seconds.
double threadSeconds(const std::string& statFile) {
    std::ifstream stat(statFile);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14 || index == 15) ticks += std::atof(field.c_str());
        if (index == 15) break;
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string threadName(const std::string& taskFolder) {
    std::ifstream comm(taskFolder + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The event loops are the main thread and the threads named for them.
CPUTime cpuTime(int pid) {
    const std::string folder = "/proc/" + std::to_string(pid);
    CPUTime time{0, threadSeconds(folder + "/stat")};
    for (const auto& task : fs::directory_iterator(folder + "/task")) {
        const std::string path = task.path().string();
        if (task.path().filename() == std::to_string(pid) || threadName(path) == "qivo-http-loop") {
            time.loop += threadSeconds(path + "/stat");
        }
    }
    return time;
}

// The floor: accept, read the head and its body, write a fixed answer, close; one thread.
class FixedAnswerServer {
  public:
    FixedAnswerServer() : listener_(qivo::test::listenOnLoopback()) {
        thread_ = std::thread([this] { serve(); });
    }
    ~FixedAnswerServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_.fd);
    }
    std::uint16_t port() const { return listener_.port; }

  private:
    void serve() {
        static const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: "
            "close\r\n\r\n{}";
        std::string request;
        char buffer[16384];
        while (!stop_) {
            pollfd entry{listener_.fd, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) continue;
            const int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            request.clear();
            for (;;) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
                const auto end = request.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                const std::string length = match(request.substr(0, end), R"([Cc]ontent-[Ll]ength:\s*(\d+))");
                if (request.size() >= end + 4 + static_cast<std::size_t>(std::atoll(length.c_str()))) break;
            }
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(fd);
        }
    }

    qivo::test::LoopbackListener listener_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    if (!fs::exists(wrkPath)) {
        std::fprintf(stderr, "http_bench needs wrk: sudo apt-get install wrk\n");
        return 2;
    }
    qivo::test::TempDir temp;
    const fs::path support = qivo::test::copyDemoLibrary(QIVO_SOURCE_DIR, temp.path());
    const std::string token = qivo::MCPHTTPToken::prepare(qivo::MCPHTTPToken::url(support, "bench"));
    const fs::path script = writeScript(temp.path(), token);

    // Handed over as systemd would: our socket as descriptor 3 of `sh -c '... exec qivo-mcp'`.
    const qivo::test::LoopbackListener listener = qivo::test::listenOnLoopback();
    qivo::test::ChildProcess helper(
        "/bin/sh",
        {"-c", "LISTEN_PID=$$ LISTEN_FDS=1 LISTEN_FDNAMES=qivo-mcp exec \"$0\" \"$@\"", QIVO_BINARY,
         "--app-support", support.string(), "--launchd-socket", "qivo-mcp", "--http-token-identity", "bench",
         "--http-idle-seconds", "600"},
        {}, {listener.fd});
    ::close(listener.fd);
    const qivo::test::HTTPReply first =
        qivo::test::exchangeOnce(listener.port, qivo::test::postRequest(listener.port, token, call));
    const qivo::AgentJSON result = qivo::AgentJSON::decode(first.body)["result"];
    if (first.status != 200 || result["isError"] != qivo::AgentJSON(false)) {
        std::fprintf(stderr, "the call failed: %d %s\n", first.status, first.body.c_str());
        return 1;
    }
    std::printf("tools/call qivo_list_projects, Connection: close, %d s per run, answer %zu bytes\n\n",
                seconds, first.body.size());

    FixedAnswerServer floor;
    std::printf("%-12s %12s %9s %9s %9s   %12s %9s   %s\n", "connections", "helper rps", "p50", "p90", "p99",
                "floor rps", "p50", "helper / floor");
    double loopSeconds = 0, processSeconds = 0, requests = 0, ratioAt8 = 0;
    for (const int connections : {1, 8, 32}) {
        // Interleaved, so both see the same machine load.
        const CPUTime before = cpuTime(helper.pid());
        const Figures helped = runWrk(listener.port, connections, seconds, script);
        const CPUTime after = cpuTime(helper.pid());
        loopSeconds += after.loop - before.loop;
        processSeconds += after.process - before.process;
        requests += helped.requestsPerSecond * seconds;
        const Figures fixed = runWrk(floor.port(), connections, seconds, script);
        const double ratio = helped.requestsPerSecond / fixed.requestsPerSecond;
        if (connections == 8) ratioAt8 = ratio;
        std::printf("%-12d %12.0f %9s %9s %9s   %12.0f %9s   %.2f x", connections, helped.requestsPerSecond,
                    helped.p50.c_str(), helped.p90.c_str(), helped.p99.c_str(), fixed.requestsPerSecond,
                    fixed.p50.c_str(), ratio);
        if (!helped.errors.empty()) std::printf("   helper: %s", helped.errors.c_str());
        std::printf("\n");
    }
    // CPU time, unlike wall time, hardly depends on what else the machine runs.
    std::printf("\nCPU per request: %.1f us on the event loops together, %.1f us in the whole process\n",
                1e6 * loopSeconds / requests, 1e6 * processSeconds / requests);
    std::printf("Budget: at least %.1fx the fixed-answer floor at 8 connections: %.2fx, %s.\n", floorBudget,
                ratioAt8, ratioAt8 >= floorBudget ? "met" : "NOT met");
    helper.signal(SIGTERM);
    helper.wait();
    return 0;
}
