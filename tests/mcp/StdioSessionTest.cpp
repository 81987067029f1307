#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/Eventually.h"
#include "mcp/MCPAdapter.h"
#include "mcp/ToolCatalogWatcher.h"
#include "platform/Clock.h"

namespace qivo::mcp {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// A tool service whose calls with {"gate": name} wait until that gate opens or the call is
// cancelled; every call answers {"tool", "arguments"}.
class GatedService : public ToolService {
  public:
    std::vector<const AgentTool*> availableTools() const override {
        std::lock_guard lock(mutex_);
        ++listings_;
        return tools_;
    }

    AgentJSON call(const std::string& tool, const AgentJSON& arguments, std::stop_token stop) override {
        if (const std::string* gate = arguments["gate"].string()) {
            std::unique_lock lock(mutex_);
            waiting_.insert(*gate);
            changed_.notify_all();
            // A deaf call ignores its cancellation, as a local read does.
            const std::stop_token heard = arguments["deaf"] == AgentJSON(true) ? std::stop_token() : stop;
            if (!changed_.wait(lock, heard, [&] { return open_.contains(*gate); })) {
                cancelled_.insert(*gate);
                changed_.notify_all();
                throw platform::CancelledError();
            }
            finished_.insert(*gate);
            changed_.notify_all();
        }
        return AgentJSON::object({{"tool", tool}, {"arguments", arguments}});
    }

    void setTools(std::vector<const AgentTool*> tools) {
        std::lock_guard lock(mutex_);
        tools_ = std::move(tools);
    }
    void open(const std::string& gate) {
        std::lock_guard lock(mutex_);
        open_.insert(gate);
        changed_.notify_all();
    }
    // Waits until a call is waiting at the gate (or was cancelled there).
    bool awaitWaiting(const std::string& gate) { return await(waiting_, gate); }
    bool awaitCancelled(const std::string& gate) { return await(cancelled_, gate); }
    bool awaitFinished(const std::string& gate) { return await(finished_, gate); }
    int listings() const {
        std::lock_guard lock(mutex_);
        return listings_;
    }

  private:
    bool await(const std::set<std::string>& set, const std::string& gate) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return set.contains(gate); });
    }

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<const AgentTool*> tools_;
    std::set<std::string> waiting_, open_, cancelled_, finished_;
    mutable int listings_ = 0;
};

// serveStdio on a thread, with pipes for the client's side.
class StdioSession {
  public:
    explicit StdioSession(ToolService& service, StdioOptions options = {}) {
        if (::pipe2(toServer_, O_CLOEXEC) != 0 || ::pipe2(fromServer_, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        server_ = std::thread([this, &service, options] {
            serveStdio(service, toServer_[0], fromServer_[1], options);
            ended_ = true;
        });
    }
    ~StdioSession() {
        closeInput();
        finish();
        for (int fd : {toServer_[0], fromServer_[0], fromServer_[1]}) {
            if (fd != -1) ::close(fd);
        }
    }

    // Writes bytes as they are; false once the server stopped reading.
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(toServer_[1], bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void send(const std::string& line) { ASSERT_TRUE(write(line + "\n")); }

    // The next line from the server; none when nothing arrives in time or its output ended.
    std::optional<std::string> readLine(std::chrono::milliseconds deadline = 5s) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd ready{fromServer_[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(fromServer_[0], chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Sends a ping and returns the next line, which must be its answer when nothing else was sent.
    std::optional<std::string> pingThrough(const std::string& id) {
        send(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"ping"})");
        return readLine();
    }

    void closeInput() {
        if (toServer_[1] != -1) ::close(toServer_[1]);
        toServer_[1] = -1;
    }
    void closeOutput() {
        ::close(fromServer_[0]);
        fromServer_[0] = -1;
    }
    // Waits for serveStdio to return, then ends its output, so reading finds the end.
    void finish() {
        if (server_.joinable()) server_.join();
        if (fromServer_[1] != -1) ::close(fromServer_[1]);
        fromServer_[1] = -1;
    }
    bool ended() const { return ended_; }

  private:
    int toServer_[2] = {-1, -1};
    int fromServer_[2] = {-1, -1};
    std::string buffer_;
    std::thread server_;
    std::atomic<bool> ended_ = false;
};

const AgentTool* tool(std::string_view name) {
    return AgentTools::find(name);
}

std::string pong(const std::string& id) {
    return R"({"id":")" + id + R"(","jsonrpc":"2.0","result":{}})";
}

std::string call(const std::string& id, const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":)" + id +
           R"(,"method":"tools/call","params":{"name":"qivo_read_live_events",)" + R"("arguments":)" +
           arguments + "}}";
}

std::string callAnswer(const std::string& id, const std::string& arguments) {
    const AgentJSON value =
        AgentJSON::object({{"tool", "qivo_read_live_events"}, {"arguments", AgentJSON::decode(arguments)}});
    return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":)" +
           toolResult("qivo_read_live_events", value).text() + "}";
}

TEST(StdioSession, EachLineIsOneMessage) {
    GatedService service;
    StdioSession session(service);
    const std::string parseError = R"({"error":{"code":-32700,"message":"Parse error"},"jsonrpc":"2.0"})";
    const struct {
        const char* description;
        std::string bytes;
        std::string expected;  // empty: no answer at all
    } cases[] = {
        {"garbage", "garbage\n", parseError},
        {"JSON that is no JSON-RPC", "[1,2]\n",
         R"({"error":{"code":-32600,"message":"Invalid Request: batches are not supported"},"jsonrpc":"2.0"})"},
        {"CRLF line end", "{\"jsonrpc\":\"2.0\",\"id\":\"crlf\",\"method\":\"ping\"}\r\n", pong("crlf")},
        {"empty lines", "\n\r\n\n", ""},
        {"a space is no message", " \n", parseError},
        {"an initialized notification",
         R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
         "\n",
         ""},
        {"an unknown notification",
         R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})"
         "\n",
         ""},
        {"a cancellation of nothing",
         R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})"
         "\n",
         ""},
        {"a stray response",
         R"({"jsonrpc":"2.0","id":5,"result":{}})"
         "\n",
         ""},
        {"two messages in one write",
         "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/"
         "x\"}\n{\"jsonrpc\":\"2.0\",\"id\":\"two\",\"method\":\"ping\"}\n",
         pong("two")},
        {"a tools/call", call("0", R"({"n":1})") + "\n", callAnswer("0", R"({"n":1})")},
        {"a tools/call without a name",
         R"({"jsonrpc":"2.0","id":"x","method":"tools/call","params":{"arguments":{}}})"
         "\n",
         R"({"error":{"code":-32602,"message":"Invalid params: name must be a string"},"id":"x","jsonrpc":"2.0"})"},
    };
    int pings = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        ASSERT_TRUE(session.write(c.bytes));
        if (!c.expected.empty()) {
            EXPECT_EQ(session.readLine(), c.expected);
        }
        // Whatever the line caused must have been sent before the answer to the next ping.
        const std::string id = "after-" + std::to_string(++pings);
        EXPECT_EQ(session.pingThrough(id), pong(id));
    }
}

TEST(StdioSession, AHugeLineIsRefusedWithItsIdAndTheSessionGoesOn) {
    GatedService service;
    StdioSession session(service);
    const std::string title(5 * 1000 * 1000, 'a');
    const std::string refusal =
        R"({"error":{"code":-32600,"message":"Invalid Request: message larger than 4194304 bytes"})";
    const struct {
        const char* description;
        std::string line;
        std::string expected;
    } cases[] = {
        {"id before the large member",
         R"({"jsonrpc":"2.0","id":4242,"method":"tools/call","params":{"name":"qivo_create_task","arguments":{"title":")" +
             title + "\"}}}\n",
         refusal + R"(,"id":4242,"jsonrpc":"2.0"})"},
        {"id after it",
         R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"qivo_create_task","arguments":{"title":")" +
             title + R"("}},"id":"late"})" + "\n",
         refusal + R"(,"id":"late","jsonrpc":"2.0"})"},
        {"no id to be found", "[" + title + "]\n", refusal + R"(,"jsonrpc":"2.0"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        ASSERT_TRUE(session.write(c.line));
        EXPECT_EQ(session.readLine(), c.expected);
        EXPECT_EQ(session.pingThrough("next"), pong("next"));
    }
}

TEST(StdioSession, EndOfInputStopsWhatStillWaitsAfterTheGraceAndAnswersWhatFinishes) {
    GatedService service;
    StdioSession session(service, {.transport = {.endGrace = 10ms}});
    session.send(call("1", R"({"gate":"bridge"})"));
    session.send(call("2", R"({"gate":"local","deaf":true})"));
    ASSERT_TRUE(service.awaitWaiting("bridge"));
    ASSERT_TRUE(service.awaitWaiting("local"));
    // A last line without its newline is no message.
    ASSERT_TRUE(session.write(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"));
    session.closeInput();
    // The waiting call is stopped once the grace is over; the session lives on for the deaf one.
    ASSERT_TRUE(service.awaitCancelled("bridge"));
    service.open("local");
    EXPECT_EQ(session.readLine(), callAnswer("2", R"({"gate":"local","deaf":true})"));
    session.finish();
    EXPECT_TRUE(session.ended());
    EXPECT_EQ(session.readLine(), std::nullopt) << "no answer for the stopped call, none for the ping";
}

TEST(StdioSession, ThreeHundredWaitingCallsHoldUpNoOtherRequest) {
    GatedService service;
    service.setTools({tool("qivo_get_status")});
    StdioSession session(service);
    constexpr int waiting = 300;
    for (int i = 0; i < waiting; ++i) session.send(call(std::to_string(i), R"({"gate":"g)" + std::to_string(i) + R"("})"));
    for (int i = 0; i < waiting; ++i) ASSERT_TRUE(service.awaitWaiting("g" + std::to_string(i)));

    EXPECT_EQ(session.pingThrough("while waiting"), pong("while waiting"));
    session.send(R"({"jsonrpc":"2.0","id":"list","method":"tools/list"})");
    const std::optional<std::string> listed = session.readLine();
    ASSERT_TRUE(listed);
    const AgentJSON list = AgentJSON::decode(*listed);
    const JSONArray* listedTools = list["result"]["tools"].array();
    ASSERT_TRUE(listedTools != nullptr && listedTools->size() == 1);
    EXPECT_EQ(listedTools->front()["name"], AgentJSON("qivo_get_status"));
    session.send(call("\"local\"", R"({"n":1})"));
    EXPECT_EQ(session.readLine(), callAnswer("\"local\"", R"({"n":1})"));

    for (int i = 0; i < waiting; ++i) {
        session.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                     std::to_string(i) + "}}");
    }
    for (int i = 0; i < waiting; ++i) ASSERT_TRUE(service.awaitCancelled("g" + std::to_string(i)));
    EXPECT_EQ(session.pingThrough("after"), pong("after")) << "no answer for a cancelled call";
}

TEST(StdioSession, CallsBeyondTheBoundAreAnsweredBusyAndReadingGoesOn) {
    GatedService service;
    StdioSession session(service, {.transport = {.maxCalls = 2}});
    session.send(call("1", R"({"gate":"a"})"));
    session.send(call("2", R"({"gate":"b"})"));
    ASSERT_TRUE(service.awaitWaiting("a"));
    ASSERT_TRUE(service.awaitWaiting("b"));
    session.send(call("3", R"({"n":3})"));
    const std::optional<std::string> busy = session.readLine();
    ASSERT_TRUE(busy);
    const AgentJSON answer = AgentJSON::decode(*busy);
    EXPECT_EQ(answer["id"], AgentJSON(3));
    EXPECT_EQ(answer["result"]["isError"], AgentJSON(true));
    EXPECT_EQ(answer["result"]["structuredContent"]["error"]["code"], AgentJSON("busy"));
    EXPECT_EQ(answer["result"]["structuredContent"]["error"]["retryable"], AgentJSON(true));
    session.send(R"({"jsonrpc":"2.0","id":"list","method":"tools/list"})");
    EXPECT_EQ(
        session.readLine(),
        R"({"error":{"code":-32000,"message":"Server busy: too many requests in flight"},"id":"list","jsonrpc":"2.0"})");
    EXPECT_EQ(session.pingThrough("quick"), pong("quick")) << "quick requests need no room";

    service.open("a");
    EXPECT_EQ(session.readLine(), callAnswer("1", R"({"gate":"a"})"));
    // The slot is free once the call has ended, just after its answer: until then, busy again.
    const auto until = std::chrono::steady_clock::now() + 5s;
    std::optional<std::string> fourth;
    do {
        session.send(call("4", R"({"n":4})"));
        fourth = session.readLine();
    } while (fourth && fourth->find("\"busy\"") != std::string::npos && std::chrono::steady_clock::now() < until);
    EXPECT_EQ(fourth, callAnswer("4", R"({"n":4})"));
    service.open("b");
    EXPECT_EQ(session.readLine(), callAnswer("2", R"({"gate":"b"})"));
}

TEST(StdioSession, AWaitingCallDelaysNothingElseAndACancelledOneIsNeverAnswered) {
    GatedService service;
    StdioSession session(service);
    session.send(call("1", R"({"gate":"slow"})"));
    session.send(call("\"1\"", R"({"gate":"cancelled"})"));
    ASSERT_TRUE(service.awaitWaiting("slow"));
    ASSERT_TRUE(service.awaitWaiting("cancelled"));

    EXPECT_EQ(session.pingThrough("during"), pong("during"));
    session.send(call("2", R"({"n":2})"));
    EXPECT_EQ(session.readLine(), callAnswer("2", R"({"n":2})"));

    // The string id "1" names the second call, not the first, whose id is the number 1.
    session.send(
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"1","reason":"x"}})");
    ASSERT_TRUE(service.awaitCancelled("cancelled"));
    service.open("slow");
    EXPECT_EQ(session.readLine(), callAnswer("1", R"({"gate":"slow"})"));
    EXPECT_EQ(session.pingThrough("end"), pong("end"));
}

TEST(StdioSession, ACancellationBeforeTheCallEndsDropsItsAnswer) {
    GatedService service;
    StdioSession session(service);
    session.send(call("9007199254740993", R"({"gate":"big"})"));
    ASSERT_TRUE(service.awaitWaiting("big"));
    // 9007199254740992 is the same double, but not the same id.
    session.send(
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9007199254740992}})");
    EXPECT_EQ(session.pingThrough("still"), pong("still"));
    session.send(
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9007199254740993}})");
    ASSERT_TRUE(service.awaitCancelled("big"));
    EXPECT_EQ(session.pingThrough("gone"), pong("gone"));
}

TEST(StdioSession, ACallThatEndsAfterItsCancellationIsNotAnswered) {
    GatedService service;
    StdioSession session(service);
    session.send(call("3", R"({"gate":"deaf","deaf":true})"));
    ASSERT_TRUE(service.awaitWaiting("deaf"));
    session.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})");
    EXPECT_EQ(session.pingThrough("cancel read"), pong("cancel read"));
    service.open("deaf");
    // The session ends only after the call, so all it wrote is there when the output ends.
    session.closeInput();
    session.finish();
    EXPECT_EQ(session.readLine(), std::nullopt);
}

TEST(StdioSession, AClosedOutputEndsTheSessionAndCancelsWhatWaits) {
    GatedService service;
    StdioSession session(service);
    session.send(call("1", R"({"gate":"never"})"));
    ASSERT_TRUE(service.awaitWaiting("never"));
    session.closeOutput();
    session.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    ASSERT_TRUE(service.awaitCancelled("never"));
    session.finish();
    EXPECT_TRUE(session.ended());
}

TEST(StdioSession, TheInitializedNotificationStartsTheWatch) {
    GatedService service;
    service.setTools({tool("qivo_get_status"), tool("qivo_list_tasks")});
    StdioSession session(service);
    session.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(session.pingThrough("ready"), pong("ready"));
    service.setTools({tool("qivo_get_status")});
    EXPECT_EQ(session.readLine(3s), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
}

TEST(StdioSession, TwoInitializedNotificationsWatchOnce) {
    GatedService service;
    // A period no test outlasts: the only listings are those that start a watch.
    StdioSession session(service, {.transport = {}, .watchPeriod = std::chrono::hours(1)});
    const std::string initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
    session.send(initialized);
    session.send(initialized);
    EXPECT_EQ(session.pingThrough("ready"), pong("ready"));
    EXPECT_EQ(service.listings(), 1);
}

// Notifications that the watcher sends, recorded; sending fails once `failing` is set.
struct RecordingServer {
    RecordingServer() {
        server.connect([this](std::string_view message) {
            std::lock_guard lock(mutex);
            sent.emplace_back(message);
            return !failing;
        });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return sent.size();
    }

    MCPServer server{ServerIdentity{"qivo", "1.3.0", true}};
    std::mutex mutex;
    std::vector<std::string> sent;
    std::atomic<bool> failing = false;
};

// Waits until the watcher has read the list n more times.
void awaitListings(const GatedService& service, int n) {
    const int until = service.listings() + n;
    ASSERT_TRUE(eventually([&] { return service.listings() >= until; }));
}

TEST(ToolCatalogWatcher, NotifiesOncePerChangeOfNames) {
    GatedService service;
    service.setTools({tool("qivo_get_status"), tool("qivo_search")});
    RecordingServer recorder;
    ToolCatalogWatcher watcher(5ms);
    watcher.start(recorder.server, service);
    watcher.start(recorder.server, service);
    awaitListings(service, 3);
    EXPECT_EQ(recorder.count(), 0u) << "no change, no notification";

    const struct {
        const char* description;
        std::vector<const AgentTool*> tools;
        std::size_t notified;
    } steps[] = {
        {"same names", {tool("qivo_get_status"), tool("qivo_search")}, 0},
        {"one fewer", {tool("qivo_get_status")}, 1},
        {"one more", {tool("qivo_get_status"), tool("qivo_search")}, 1},
        {"same length, other order", {tool("qivo_search"), tool("qivo_get_status")}, 1},
        {"empty", {}, 1},
    };
    std::size_t expected = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.description);
        service.setTools(step.tools);
        awaitListings(service, 3);
        expected += step.notified;
        EXPECT_EQ(recorder.count(), expected);
    }
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.sent.front(), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
}

TEST(ToolCatalogWatcher, AFailedNotificationEndsTheWatch) {
    GatedService service;
    service.setTools({tool("qivo_get_status")});
    RecordingServer recorder;
    recorder.failing = true;
    ToolCatalogWatcher watcher(5ms);
    watcher.start(recorder.server, service);
    awaitListings(service, 1);
    service.setTools({});
    ASSERT_TRUE(eventually([&] { return !watcher.watching(); })) << "the task has ended";
    EXPECT_EQ(recorder.count(), 1u);
}

}  // namespace
}  // namespace qivo::mcp
