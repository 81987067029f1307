/*
 * Runs serveStdio on a thread between two real pipes and plays the client, then tests the watcher
 * of the tool list on its own. A fake tool service holds calls at named gates and records what
 * began, waits or was cancelled, so tests can wait for a state rather than for time. Tests send
 * JSON lines, open gates or cancel, and compare the answers as text. A ping often serves as a
 * fence: when its answer is the next line, what was sent before it caused no other output. The
 * service must outlive the session or watcher that refers to it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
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
    // Counts each reading of the list; the watcher tests use that count to know how far the
    // watcher has come.
    std::vector<const AgentTool*> availableTools() const override {
        std::lock_guard lock(mutex_);
        ++listings_;
        return tools_;
    }

    AgentJSON call(const std::string& tool, const AgentJSON& arguments, std::stop_token stop) override {
        {
            // This lock ends with its block, since the same thread locks mutex_ again below and
            // would deadlock. Recording before the gate makes entered() show calls that are still
            // held.
            std::lock_guard lock(mutex_);
            entered_.push_back(arguments.text());
        }
        if (const std::string* gate = arguments["gate"].string()) {
            std::unique_lock lock(mutex_);
            waiting_.insert(*gate);
            changed_.notify_all();
            // A deaf call ignores its cancellation, as a local read does.
            const std::stop_token heard = arguments["deaf"] == AgentJSON(true) ? std::stop_token() : stop;
            // False only if the stop came while the gate was shut; the call then ends by exception
            // instead of an answer. With the gate open it finishes normally even after a
            // cancellation.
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
    // The arguments of every call, in the order the calls began.
    std::vector<std::string> entered() const {
        std::lock_guard lock(mutex_);
        return entered_;
    }

  private:
    // The set is one of the members below and is read only under the lock. Names are never removed
    // from it, so the wait also succeeds when the event is already past; after 5s it gives up with
    // false.
    bool await(const std::set<std::string>& set, const std::string& gate) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return set.contains(gate); });
    }

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<const AgentTool*> tools_;
    std::set<std::string> waiting_, open_, cancelled_, finished_;
    std::vector<std::string> entered_;
    mutable int listings_ = 0;
};

// serveStdio on a thread, with pipes for the client's side.
class StdioSession {
  public:
    // toServer_ carries the test's lines and fromServer_ the server's; the server gets the read
    // end of one and the write end of the other. The thread keeps a copy of the options but only a
    // reference to the service.
    explicit StdioSession(ToolService& service, StdioOptions options = {}) {
        if (::pipe2(toServer_, O_CLOEXEC) != 0 || ::pipe2(fromServer_, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        // Started in the body, when all members are initialised, as ended_ is declared after
        // server_ and the thread sets it.
        server_ = std::thread([this, &service, options] {
            serveStdio(service, toServer_[0], fromServer_[1], options);
            ended_ = true;
        });
    }
    ~StdioSession() {
        // Closing the input comes first: it lets serveStdio come to its end, which the join in
        // finish() waits for. Gates a test left shut are not opened here; their calls must end by
        // being stopped.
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

    // Writes as much of bytes as the server takes without blocking: until the pipe stays full for a
    // while, which happens only once the server has stopped reading. Returns what was written.
    std::size_t writeUntilRefused(std::string_view bytes) {
        // Non-blocking mode is set on the write end only, which has its own flags, so the server's
        // reading is unaffected. The old flags come back at the end, as write() counts on
        // blocking.
        const int flags = ::fcntl(toServer_[1], F_GETFL);
        ::fcntl(toServer_[1], F_SETFL, flags | O_NONBLOCK);
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(toServer_[1], bytes.data() + written, bytes.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                continue;
            }
            // EAGAIN means that the pipe is full for now. The poll gives the server 200ms to take
            // something; when it times out, the pipe counts as refused.
            if (n < 0 && errno != EAGAIN) break;
            pollfd ready{toServer_[1], POLLOUT, 0};
            if (::poll(&ready, 1, 200) == 0) break;
        }
        ::fcntl(toServer_[1], F_SETFL, flags);
        return written;
    }
    std::size_t inputCapacity() const {
        return static_cast<std::size_t>(::fcntl(toServer_[1], F_GETPIPE_SZ));
    }

    // The next line from the server; none when nothing arrives in time or its output ended.
    std::optional<std::string> readLine(std::chrono::milliseconds deadline = 5s) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            // The buffer is searched before the pipe, since one read can bring several lines; the
            // rest stays for the next call.
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            // Computed anew in each round, so bytes that arrive without a newline do not extend
            // the deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd ready{fromServer_[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(fromServer_[0], chunk, sizeof chunk);
            // Zero is the end of the output. An unfinished line stays in buffer_ and is not
            // returned.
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
        // The server writes to fromServer_[1] until it returns, so the join comes before the
        // close. Both steps are skipped the second time, when the destructor repeats a test's own
        // call.
        if (server_.joinable()) server_.join();
        if (fromServer_[1] != -1) ::close(fromServer_[1]);
        fromServer_[1] = -1;
    }
    bool ended() const { return ended_; }

  private:
    // Index 0 is the read end, 1 the write end; -1 means closed or not yet opened.
    int toServer_[2] = {-1, -1};
    int fromServer_[2] = {-1, -1};
    std::string buffer_;
    std::thread server_;
    std::atomic<bool> ended_ = false;
};

const AgentTool* tool(std::string_view name) {
    return AgentTools::find(name);
}

// Keys stand in alphabetical order, as in the server's output, because answers are compared as
// text.
std::string pong(const std::string& id) {
    return R"({"id":")" + id + R"(","jsonrpc":"2.0","result":{}})";
}

// The id is inserted as raw JSON: 1 gives the number, "\"1\"" the string, which are different ids.
std::string call(const std::string& id, const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":)" + id +
           R"(,"method":"tools/call","params":{"name":"qivo_read_live_events",)" + R"("arguments":)" +
           arguments + "}}";
}

// Builds what GatedService returns and wraps it with toolResult(), so these tests pin the envelope
// and the id, not the form of a tool result.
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
    // All cases share one session, so each also shows that the lines before it did not end or
    // confuse it.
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
    // 5,000,000 bytes exceed the limit of 4,194,304 by themselves, wherever the id stands.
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
        // The ping is understood only if the rest of the huge line was skipped up to its newline.
        EXPECT_EQ(session.pingThrough("next"), pong("next"));
    }
}

TEST(StdioSession, EndOfInputStopsWhatStillWaitsAfterTheGraceAndAnswersWhatFinishes) {
    GatedService service;
    // The short grace keeps the stop from taking long; bridge heeds it, local does not.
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
    // Closes the output after the server has returned, so the next readLine() meets the end
    // instead of running into its 5s deadline.
    session.finish();
    EXPECT_TRUE(session.ended());
    EXPECT_EQ(session.readLine(), std::nullopt) << "no answer for the stopped call, none for the ping";
}

TEST(StdioSession, ThreeHundredWaitingCallsHoldUpNoOtherRequest) {
    GatedService service;
    service.setTools({tool("qivo_get_status")});
    StdioSession session(service);
    constexpr int waiting = 300;
    // Ids 0 to 299 wait at gates g0 to g299. All must run at once to get there, so the default
    // bound on running calls has to be at least 300.
    for (int i = 0; i < waiting; ++i)
        session.send(call(std::to_string(i), R"({"gate":"g)" + std::to_string(i) + R"("})"));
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

    // Cancels by numeric id. The pong that follows is the next line only if none of the 300 calls
    // was answered.
    for (int i = 0; i < waiting; ++i) {
        session.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                     std::to_string(i) + "}}");
    }
    for (int i = 0; i < waiting; ++i) ASSERT_TRUE(service.awaitCancelled("g" + std::to_string(i)));
    EXPECT_EQ(session.pingThrough("after"), pong("after")) << "no answer for a cancelled call";
}

std::string cancellation(int id) {
    return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
           std::to_string(id) + "}}";
}

std::string numbered(int n) {
    return R"({"n":)" + std::to_string(n) + "}";
}

TEST(StdioSession, ABurstBeyondTheRunningBoundWaitsInArrivalOrderAndIsAnsweredInFull) {
    GatedService service;
    service.setTools({tool("qivo_get_status")});
    StdioSession session(service, {.transport = {.calls = {.maxRunning = 2}}});
    session.send(call("1", R"({"gate":"a"})"));
    // Waiting for a before sending the second call fixes their order in entered(); with both held,
    // the two slots are taken.
    ASSERT_TRUE(service.awaitWaiting("a"));
    session.send(call("2", R"({"gate":"b"})"));
    ASSERT_TRUE(service.awaitWaiting("b"));
    constexpr int first = 3;
    constexpr int last = 42;
    constexpr int cancelled = 7;
    for (int n = first; n <= last; ++n) session.send(call(std::to_string(n), numbered(n)));
    session.send(R"({"jsonrpc":"2.0","id":"list","method":"tools/list"})");
    // While they wait, a cancellation takes one out unanswered and a ping is answered at once.
    session.send(cancellation(cancelled));
    EXPECT_EQ(session.pingThrough("while queued"), pong("while queued"));

    // Frees one of the two slots; b keeps the other, so the queued calls run one after another.
    service.open("a");
    std::map<std::string, std::string> answers;
    // From 3 to 43 makes 41 lines: call 1, the 40 queued calls less the cancelled one, and the
    // tools/list answer.
    for (int i = first; i <= last + 1; ++i) {
        const std::optional<std::string> line = session.readLine();
        ASSERT_TRUE(line);
        EXPECT_EQ(line->find("busy"), std::string::npos) << *line;
        // text() gives the id as JSON, so the number 1 becomes 1 and a string keeps its quotes, as
        // in the lookup of "list" below.
        const std::string id = AgentJSON::decode(*line)["id"].text();
        EXPECT_TRUE(answers.emplace(id, *line).second) << "answered twice: " << id;
    }
    EXPECT_EQ(answers["1"], callAnswer("1", R"({"gate":"a"})"));
    for (int n = first; n <= last; ++n) {
        if (n == cancelled) {
            EXPECT_FALSE(answers.contains(std::to_string(n)));
        } else {
            EXPECT_EQ(answers[std::to_string(n)], callAnswer(std::to_string(n), numbered(n)));
        }
    }
    EXPECT_NE(answers[R"("list")"].find("qivo_get_status"), std::string::npos);
    service.open("b");
    EXPECT_EQ(session.readLine(), callAnswer("2", R"({"gate":"b"})"));
    EXPECT_EQ(session.pingThrough("end"), pong("end"));

    // One call ran at a time beside the held one: they began in the order they arrived.
    std::vector<std::string> expected{R"({"gate":"a"})", R"({"gate":"b"})"};
    for (int n = first; n <= last; ++n) {
        if (n != cancelled) expected.push_back(numbered(n));
    }
    EXPECT_EQ(service.entered(), expected);
}

TEST(StdioSession, ReadingPausesWhileTheQueueIsFullAndGoesOnOnceItDrains) {
    GatedService service;
    constexpr std::size_t queueBytes = 4096;
    StdioSession session(service, {.transport = {.calls = {.maxRunning = 1, .maxQueuedBytes = queueBytes}}});
    session.send(call("0", R"({"gate":"hold"})"));
    ASSERT_TRUE(service.awaitWaiting("hold"));
    // Each line is over 100 bytes, so the burst is more than 500,000 bytes against a queue of
    // 4096.
    constexpr int calls = 5000;
    std::string burst;
    for (int n = 1; n <= calls; ++n) burst += call(std::to_string(n), numbered(n)) + "\n";

    // What the server holds is its queue, its read buffer and the pipe; the rest stays with the client.
    const std::size_t taken = session.writeUntilRefused(burst);
    EXPECT_LT(taken, burst.size());
    // Upper bound of what can leave the client: a full pipe, 64 KiB of read buffer, the queue, and
    // one message more, measured by the longest of the burst.
    EXPECT_LE(taken, session.inputCapacity() + 64 * 1024 + queueBytes + call("5000", numbered(5000)).size());
    EXPECT_EQ(service.entered(), std::vector<std::string>{R"({"gate":"hold"})"});

    service.open("hold");
    // The rest may start in the middle of a line, which the pipe joins up again. It is written on
    // another thread because the answers must be read meanwhile: with both pipes full, client and
    // server would wait for each other.
    std::jthread rest([&] { EXPECT_TRUE(session.write(std::string_view(burst).substr(taken))); });
    std::set<std::string> answers;
    for (int i = 0; i <= calls; ++i) {
        const std::optional<std::string> line = session.readLine();
        ASSERT_TRUE(line);
        EXPECT_TRUE(answers.insert(*line).second);
    }
    rest.join();
    EXPECT_TRUE(answers.contains(callAnswer("0", R"({"gate":"hold"})")));
    for (int n = 1; n <= calls; ++n)
        EXPECT_TRUE(answers.contains(callAnswer(std::to_string(n), numbered(n)))) << n;
    // Taken in the order they came.
    std::vector<std::string> expected{R"({"gate":"hold"})"};
    for (int n = 1; n <= calls; ++n) expected.push_back(numbered(n));
    EXPECT_EQ(service.entered(), expected);
}

TEST(StdioSession, AWaitingCallDelaysNothingElseAndACancelledOneIsNeverAnswered) {
    GatedService service;
    StdioSession session(service);
    session.send(call("1", R"({"gate":"slow"})"));
    // Two calls live at once with the ids 1 and "1"; only the JSON type tells them apart.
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
    // This id is 2^53 + 1, which a double cannot hold: it would round to 9007199254740992, the id
    // cancelled first below.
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
    // Deaf, so the service returns a normal answer after the cancellation; it is the session that
    // has to drop it.
    session.send(call("3", R"({"gate":"deaf","deaf":true})"));
    ASSERT_TRUE(service.awaitWaiting("deaf"));
    session.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})");
    // Lines are read in order, so this pong shows that the cancellation was taken in before the
    // gate opens.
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
    // The answer to this ping must go into a pipe without a reader, and that write fails. The gate
    // is never opened, so only the end of the session can stop the waiting call.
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
    // Makes sure the notification was handled, and the watch begun with two tools, before the list
    // shrinks to one.
    EXPECT_EQ(session.pingThrough("ready"), pong("ready"));
    service.setTools({tool("qivo_get_status")});
    // The 3s must cover one full default watch period.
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
    // A second watch would read the list at its own start and make this 2.
    EXPECT_EQ(service.listings(), 1);
}

// Notifications that the watcher sends, recorded; sending fails once `failing` is set.
struct RecordingServer {
    // The callback captures this, so the recorder must stay where it is. It records the message
    // before it reports failure, so a failed notification is counted too.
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
    // Declared last and so destroyed first, while the server and the service it uses still exist.
    ToolCatalogWatcher watcher(5ms);
    watcher.start(recorder.server, service);
    // The second start must add no second watch, or each change would be notified twice.
    watcher.start(recorder.server, service);
    awaitListings(service, 3);
    EXPECT_EQ(recorder.count(), 0u) << "no change, no notification";

    // Each step is compared with the one before it. Order counts as a change, and the total ends
    // at 0 + 1 + 1 + 1 + 1 = 4.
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
        // A listing is counted before the watcher has compared it, so one is not enough: the later
        // ones show that the first was dealt with.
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
    // The watch needs one listing with the tool in it; if the list were emptied before that, there
    // would be no change to notify.
    awaitListings(service, 1);
    service.setTools({});
    ASSERT_TRUE(eventually([&] { return !watcher.watching(); })) << "the task has ended";
    // The failed attempt itself is recorded; a second one would mean that the watch had gone on.
    EXPECT_EQ(recorder.count(), 1u);
}

}  // namespace
}  // namespace qivo::mcp
