// BridgeServer in this process: its folder, lock and endpoint file, and its answers to raw request
// bytes and to the real client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RawConnection.h"
#include "bridge/AgentRequest.h"
#include "bridge/BridgeClient.h"
#include "bridge/BridgeEndpoint.h"
#include "bridge/BridgeReply.h"
#include "bridge/BridgeServer.h"
#include "fixtures/Eventually.h"
#include "fixtures/TempDir.h"
#include "json/AgentFailure.h"
#include "json/MCPContract.h"
#include "json/UUID.h"
#include "platform/Clock.h"
#include "platform/Files.h"

namespace qivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::connectTo;
using test::sendAll;
using test::TempDir;

// One bound serves two purposes: tests give up after it instead of hanging, and the "slow" call
// sleeps for it. It stays below the 15 s default lifetime in Served, so a wait that succeeds there
// cannot be explained by the connection's lifetime running out.
constexpr auto patience = 10s;

// The app's side for these tests: "fail" and "boom" throw, "big" returns a text of the requested
// length, "nan" a value without JSON text, "slow" and "wait" wait for their stop token (a "wait" call
// is counted while it waits and once stopped); anything else is echoed.
class TestHandler final : public AgentBackend {
  public:
    // Calls may overlap, so what they share is atomic or guarded by the mutex. A returned value
    // becomes the "result" of the reply and an exception its "error", except when the connection
    // or the server ends first and the stop token fires.
    AgentJSON call(const std::string& tool, const AgentJSON& arguments, std::stop_token stop) override {
        // Counted before any branch, so requests the client makes on its own count too: in
        // WithTheClient two calls reach the handler as four.
        ++calls;
        if (tool == "qivo_get_status") {
            return AgentJSON::object(
                {{"contract_version", 2}, {"capabilities", MCPContract::capabilities()}});
        }
        if (tool == "fail")
            throw AgentFailure("revision_conflict", "Meeting changed", AgentJSON::object({{"id", "A"}}));
        if (tool == "boom") throw std::runtime_error("disk on fire");
        // The caller must pass a numeric length, because number() is dereferenced directly. The
        // returned JSON text is longer than this length by the quotes and the "result" wrapper.
        if (tool == "big")
            return AgentJSON(std::string(static_cast<std::size_t>(*arguments["length"].number()), 'b'));
        // JSON has no notation for NaN, so this value exists but cannot be turned into a reply.
        if (tool == "nan") return AgentJSON(std::nan(""));
        if (tool == "wait") {
            std::unique_lock lock(mutex);
            // Raised and announced under the mutex, so await() sees the call as soon as it is
            // really inside the handler.
            ++waiting;
            changed.notify_all();
            // The condition is false throughout, so notifications meant for await() only make it
            // go back to waiting. The one way out is a stop request, which is why the lines below
            // count the call as stopped without asking.
            changed.wait(lock, stop, [] { return false; });
            // Both counts change under one lock: await() cannot catch a call that has left
            // "waiting" but is not yet in "stopped".
            --waiting;
            ++stopped;
            changed.notify_all();
            throw platform::CancelledError();
        }
        if (tool == "slow") {
            // A promise can be fulfilled once, so each TestHandler is good for a single "slow"
            // call; a second would throw std::future_error here.
            slowStarted.set_value();
            try {
                platform::sleepFor(patience, stop);
            } catch (const platform::CancelledError&) {
                // Recorded before the exception goes on to the server, so a test can tell a
                // stopped sleep from one that ran its full time. Without a stop, control falls
                // through to the echo below.
                slowStopped = true;
                throw;
            }
        }
        return AgentJSON::object({{"tool", tool}, {"arguments", arguments}});
    }

    // Waits until the counts of "wait" calls satisfy the condition.
    bool await(const std::function<bool(int waiting, int stopped)>& condition) {
        // On timeout wait_for returns the condition's value at that moment, so a count that is
        // never reached gives false and a failed check, not a hang.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, patience, [&] { return condition(waiting, stopped); });
    }

    std::atomic<int> calls{0};
    // Guards waiting and stopped; changed is notified after either has been altered.
    std::mutex mutex;
    // The _any variant is needed because only it has a wait that takes a stop token.
    std::condition_variable_any changed;
    int waiting = 0, stopped = 0;
    std::promise<void> slowStarted;
    std::atomic<bool> slowStopped{false};
};

// Sends bytes (the first pause bytes, a pause, then the rest; then half-closes when asked) and returns
// everything received until the server closes.
std::string exchangeRaw(std::uint16_t port, const std::string& bytes, bool halfClose = false,
                        std::size_t pause = 0) {
    const int fd = connectTo(port);
    // With a pause of 0 this is an empty view and nothing is sent; the whole text then goes out in
    // the second sendAll.
    sendAll(fd, std::string_view(bytes).substr(0, pause));
    // Gives the server time to read the first part by itself, so it has to keep a partial line and
    // join it with what follows.
    if (pause > 0) std::this_thread::sleep_for(50ms);
    sendAll(fd, std::string_view(bytes).substr(pause));
    // Closes only the sending direction: the server sees the end of the input, while its error
    // reply can still come back on the same socket.
    if (halfClose) ::shutdown(fd, SHUT_WR);
    std::string received;
    char chunk[65536];
    pollfd entry{fd, POLLIN, 0};
    // The wait of 10000 ms starts anew for each chunk. A timeout ends the loop like a close does,
    // with whatever has arrived so far.
    while (::poll(&entry, 1, static_cast<int>(patience / 1ms)) > 0) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // Zero is an orderly close and a negative value an error such as a reset; both mean that
        // nothing more will come.
        if (n <= 0) break;
        received.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // An empty text means that no reply byte came, which is how the tests recognise a connection
    // dropped without an answer.
    return received;
}

// Encodes the failure with BridgeReply, as the expected replies elsewhere are, and adds the
// newline that ends each reply.
std::string errorLine(const char* code, const char* message) {
    return BridgeReply::failure(AgentFailure(code, message)).text() + "\n";
}

// Takes the version as any JSON value so that tests can send what a proper client would not: the
// text "2" goes out as text, and null leaves the contractVersion key out altogether.
std::string requestLine(AgentJSON version, const std::string& token, const char* tool,
                        AgentJSON arguments = AgentJSON::object({{"a", 1}})) {
    JSONObject request{{"token", token}, {"tool", tool}, {"arguments", std::move(arguments)}};
    if (!version.isNull()) request.set("contractVersion", version);
    return AgentJSON(std::move(request)).text() + "\n";
}

// Members are destroyed in reverse order, so the server ends before its folder is removed. The
// handler is shared, which lets a test keep it and read its counters after the server has gone.
struct Served {
    TempDir support;
    std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
    // Optional, so that a test can end the server with reset() while the folder and the handler
    // live on.
    std::optional<BridgeServer> server;
    // Only a filler until the constructor has loaded what the server published.
    BridgeEndpoint endpoint{0, ""};

    explicit Served(std::chrono::milliseconds lifetime = 15s, std::size_t maxCalls = 512) {
        server.emplace(support.path(), handler, lifetime, maxCalls);
        // Read straight after construction without any retry: the server must have written its
        // endpoint file by the time its constructor returns.
        endpoint = BridgeEndpoint::load(support.path());
    }
};

TEST(BridgeServer, AnswersRequestLines) {
    Served served;
    const std::string token = served.endpoint.token;
    std::string wrong = token;
    // Alters just the last character, for example a final 'A' to 'B' and any other to 'A'. The
    // length stays right, so a comparison that stopped early would wrongly accept it.
    wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
    const std::string echo =
        BridgeReply::success(AgentJSON::object({{"tool", "qivo_rename_meeting"},
                                                {"arguments", AgentJSON::object({{"a", 1}})}}))
            .text() +
        "\n";
    const std::string incompatible =
        errorLine("incompatible_version", "Reconnect using the MCP helper bundled with this Qivo version");
    const std::string unauthorized = errorLine("unauthorized", "Invalid bridge credential");
    // The same general text covers bad JSON, a missing tool and an unexpected exception: the "disk
    // on fire" of the handler must not reach the client.
    const std::string local = errorLine("bridge_failed", "Local request failed");
    // A request that is valid and exactly 1 MiB long with its newline.
    const std::size_t base =
        AgentRequest::line(2, token, "qivo_rename_meeting", AgentJSON::object({{"a", ""}})).size();
    // base is the size of the same line with an empty text, and each 'p' adds one byte since it
    // needs no escape. The line is thus base + (1048576 - base) = 1048576 bytes long.
    const AgentJSON padded = AgentJSON::object({{"a", std::string(1048576 - base, 'p')}});
    const std::string limitRequest = AgentRequest::line(2, token, "qivo_rename_meeting", padded);
    const std::string limitEcho =
        BridgeReply::success(AgentJSON::object({{"tool", "qivo_rename_meeting"}, {"arguments", padded}}))
            .text() +
        "\n";
    // The reply limit counts the JSON without its newline. The wrapper {"result":""} takes 13
    // bytes, so a length of 4194291 gives 4194304, exactly 4 MiB, and 4194292 is one byte too
    // many. On the request side 1048577 spaces pass 1 MiB by one byte without any newline.
    const struct {
        const char* description;
        std::string bytes;
        bool halfClose;
        std::string expected;
        std::size_t pause = 0;
    } rows[] = {
        {"a valid request", requestLine(2, token, "qivo_rename_meeting"), false, echo},
        {"a valid request that arrives in two parts", requestLine(2, token, "qivo_rename_meeting"), false,
         echo, 20},
        {"trailing bytes after the line are dropped", requestLine(2, token, "qivo_rename_meeting") + "{}\n",
         false, echo},
        {"a request of exactly 1 MiB", limitRequest, false, limitEcho},
        {"no contractVersion", requestLine(nullptr, token, "qivo_rename_meeting"), false, incompatible},
        {"version 1", requestLine(1, token, "qivo_rename_meeting"), false, incompatible},
        {"version 2 and a wrong token", requestLine(2, wrong, "qivo_rename_meeting"), false, unauthorized},
        {"version 3 and a wrong token: the version comes first", requestLine(3, wrong, "x"), false,
         incompatible},
        {"a token that is a prefix", requestLine(2, token.substr(0, 71), "x"), false, unauthorized},
        {"an empty token", requestLine(2, "", "x"), false, unauthorized},
        {"version as text", requestLine("2", token, "x"), false, local},
        {"not JSON", "hello\n", false, local},
        {"no tool",
         R"({"contractVersion":2,"token":")" + token +
             R"(","arguments":{}})"
             "\n",
         false, local},
        {"a handler failure", requestLine(2, token, "fail"), false,
         BridgeReply::failure(
             AgentFailure("revision_conflict", "Meeting changed", AgentJSON::object({{"id", "A"}})))
                 .text() +
             "\n"},
        {"a handler error of another kind", requestLine(2, token, "boom"), false, local},
        {"closed before the newline", R"({"contractVersion":2)", true,
         errorLine("bridge_failed", "Incomplete bridge message")},
        {"closed later before the newline", R"({"contractVersion":2)", true,
         errorLine("bridge_failed", "Incomplete bridge message"), 5},
        {"more than 1 MiB", std::string(1048577, ' '), false,
         errorLine("message_too_large", "Bridge message exceeds limit")},
        {"a reply JSON of exactly 4 MiB",
         requestLine(2, token, "big", AgentJSON::object({{"length", 4194291}})), false,
         R"({"result":")" + std::string(4194291, 'b') + "\"}\n"},
        {"a reply JSON above 4 MiB is not sent",
         requestLine(2, token, "big", AgentJSON::object({{"length", 4194292}})), false, ""},
        {"a reply without JSON text is not sent", requestLine(2, token, "nan"), false, ""},
    };
    // All rows go to one server, each on a connection of its own, so every row also shows that the
    // refusals and dropped replies before it did no lasting harm.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        const std::string reply = exchangeRaw(served.endpoint.port, row.bytes, row.halfClose, row.pause);
        // Compares long replies as a plain bool, since EXPECT_EQ would print megabytes of text on
        // a mismatch.
        if (reply.size() > 200) {
            EXPECT_TRUE(reply == row.expected) << reply.size() << " bytes, expected " << row.expected.size();
        } else {
            EXPECT_EQ(reply, row.expected);
        }
    }
}

TEST(BridgeServer, PublishesAPrivateEndpointWithAFreshToken) {
    TempDir support;
    platform::createDirectories(support / "MCP");
    // A leftover file with wider permissions: the server has to replace the content and also bring
    // the mode down to 0600, not just write into what is there.
    support.write("MCP/bridge.json", R"({"port":1,"token":"STALE"})", 0644);
    std::string firstToken;
    {
        BridgeServer server(support.path(), std::make_shared<TestHandler>());
        const fs::path file = BridgeEndpoint::url(support.path());
        const struct stat status = platform::linkStatus(file);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        const BridgeEndpoint endpoint = BridgeEndpoint::load(support.path());
        // Two upper-case UUIDs.
        ASSERT_EQ(endpoint.token.size(), 72u);
        for (const std::string_view half : {endpoint.token.substr(0, 36), endpoint.token.substr(36)}) {
            EXPECT_EQ(canonicalUUID(half), half);
        }
        EXPECT_NE(endpoint.port, 1);
        // The handler's failure proves that the published port and token work; only the start of
        // the reply matters here.
        EXPECT_EQ(exchangeRaw(endpoint.port, requestLine(2, endpoint.token, "fail")).substr(0, 9),
                  "{\"error\":");
        firstToken = endpoint.token;
    }
    // Starts in the same folder once the first server is destroyed at the end of its block, so the
    // lock must be free again and the token must be a new one.
    BridgeServer next(support.path(), std::make_shared<TestHandler>());
    EXPECT_NE(BridgeEndpoint::load(support.path()).token, firstToken);
}

TEST(BridgeServer, Folder) {
    const std::string invalid = "bridge_permissions: Invalid bridge directory";
    // Each setup lays out a fresh folder and gives the support folder to serve.
    const struct {
        const char* description;
        std::function<fs::path(const TempDir&)> setup;
        std::string expected;
        bool needsRoot = false;
    } rows[] = {
        {"missing", [](const TempDir& d) { return d.path(); }, ""},
        {"missing with its parents", [](const TempDir& d) { return d / "a/b"; }, ""},
        {"open to others",
         [](const TempDir& d) {
             fs::create_directory(d / "MCP");
             // Set explicitly because the mode of a newly created directory depends on the umask.
             // The server is expected to accept this folder and narrow it to 0700.
             fs::permissions(d / "MCP", fs::perms(0755));
             return d.path();
         },
         ""},
        {"a link to a folder",
         [](const TempDir& d) {
             fs::create_directory(d / "elsewhere");
             // The target is an ordinary folder, so the refusal can only be due to the link
             // itself.
             fs::create_symlink(d / "elsewhere", d / "MCP");
             return d.path();
         },
         invalid},
        {"a file",
         [](const TempDir& d) {
             d.write("MCP", "", 0700);
             return d.path();
         },
         invalid},
        {"another owner",
         [](const TempDir& d) {
             fs::create_directory(d / "MCP");
             // Works only as root, hence needsRoot on this row.
             EXPECT_EQ(::chown((d / "MCP").c_str(), 12345, 12345), 0);
             return d.path();
         },
         invalid, true},
        {"a lock that is a link",
         [](const TempDir& d) {
             fs::create_directory(d / "MCP");
             d.write("target", "", 0600);
             fs::create_symlink(d / "target", d / "MCP/bridge.lock");
             return d.path();
         },
         "bridge_locked: Cannot open bridge lock"},
        {"a lock that is a folder",
         [](const TempDir& d) {
             fs::create_directories(d / "MCP/bridge.lock");
             return d.path();
         },
         "bridge_locked: Cannot open bridge lock"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        if (row.needsRoot && ::geteuid() != 0) continue;  // giving a folder away needs root
        TempDir folder;
        const fs::path support = row.setup(folder);
        // Stays empty when the constructor succeeds, which is what an empty expected text in the
        // table stands for.
        std::string outcome;
        try {
            BridgeServer server(support, std::make_shared<TestHandler>());
            // Looked at while the server is alive, because the endpoint file disappears with it.
            const struct stat status = platform::linkStatus(support / "MCP");
            EXPECT_TRUE(S_ISDIR(status.st_mode));
            EXPECT_EQ(status.st_mode & 07777, 0700u);
            EXPECT_TRUE(fs::exists(BridgeEndpoint::url(support)));
        } catch (const AgentFailure& failure) {
            outcome = failure.errorDescription();
        }
        EXPECT_EQ(outcome, row.expected);
        // Holds on both paths: a server that ran was destroyed at the end of the try block and
        // removed its file, and a refused one must not have published any, not even through the
        // link.
        EXPECT_FALSE(fs::exists(BridgeEndpoint::url(support)));
    }
}

TEST(BridgeServer, OneInstancePerFolder) {
    TempDir support;
    std::optional<BridgeServer> first(std::in_place, support.path(), std::make_shared<TestHandler>());
    const BridgeEndpoint published = BridgeEndpoint::load(support.path());
    try {
        // The lock counts between two servers of one process too, not only between processes.
        BridgeServer second(support.path(), std::make_shared<TestHandler>());
        ADD_FAILURE() << "a second server started";
    } catch (const AgentFailure& failure) {
        EXPECT_EQ(failure.errorDescription(), "bridge_locked: Another Qivo instance owns the bridge");
    }
    // The refused one touched nothing of the first.
    EXPECT_EQ(BridgeEndpoint::load(support.path()).token, published.token);
    first.reset();
    EXPECT_FALSE(fs::exists(BridgeEndpoint::url(support.path())));
    // Succeeds only if ending the first server released the lock along with removing the file.
    BridgeServer third(support.path(), std::make_shared<TestHandler>());
    EXPECT_TRUE(fs::exists(BridgeEndpoint::url(support.path())));
}

TEST(BridgeServer, WithTheClient) {
    std::optional<Served> served(std::in_place);
    BridgeClient client(served->support.path(), 2s);
    EXPECT_EQ(client.call("qivo_rename_meeting", AgentJSON::object({{"title", "T"}}), {}),
              AgentJSON::object(
                  {{"tool", "qivo_rename_meeting"}, {"arguments", AgentJSON::object({{"title", "T"}})}}));
    try {
        client.call("fail", AgentJSON(JSONObject{}), {});
        ADD_FAILURE() << "no failure";
    } catch (const AgentFailure& failure) {
        EXPECT_EQ(failure,
                  AgentFailure("revision_conflict", "Meeting changed", AgentJSON::object({{"id", "A"}})));
    }
    const int calls = served->handler->calls;
    EXPECT_EQ(calls, 4);

    // Gone with the server: the endpoint file, so the client does not even connect.
    const fs::path support = served->support.path();
    const std::shared_ptr<TestHandler> handler = served->handler;
    served->server.reset();
    EXPECT_FALSE(fs::exists(BridgeEndpoint::url(support)));
    try {
        client.call("qivo_rename_meeting", AgentJSON(JSONObject{}), {});
        ADD_FAILURE() << "no failure";
    } catch (const AgentFailure& failure) {
        EXPECT_EQ(failure.errorDescription(), "app_unavailable: Enable MCP in Qivo and keep the app running");
    }
    // An unchanged count confirms that the last call never got as far as the handler.
    EXPECT_EQ(handler->calls, calls);
}

TEST(BridgeServer, ASlowHandlerHoldsUpNoOtherConnectionAndStopsWithTheServer) {
    std::optional<Served> served(std::in_place);
    // A copy, because the other thread still uses it while served is being destroyed.
    const BridgeEndpoint endpoint = served->endpoint;
    // std::launch::async forces a thread of its own; a deferred task would not run before get(),
    // and the wait for slowStarted below would time out.
    std::future<std::string> slow = std::async(std::launch::async, [&] {
        return exchangeRaw(endpoint.port, requestLine(2, endpoint.token, "slow"));
    });
    // Makes sure that the slow call occupies the handler before the second request is sent,
    // otherwise the two might simply run one after the other.
    ASSERT_EQ(served->handler->slowStarted.get_future().wait_for(patience), std::future_status::ready);
    EXPECT_EQ(exchangeRaw(endpoint.port, requestLine(2, endpoint.token, "qivo_rename_meeting")).substr(0, 10),
              "{\"result\":");
    const std::shared_ptr<TestHandler> handler = served->handler;
    // The slow call sleeps for the whole patience unless stopped: stopped, it did not hold up the end.
    served.reset();
    // Read without waiting, so it relies on the server's end not returning before the stopped
    // handler has left its sleep.
    EXPECT_TRUE(handler->slowStopped);
    EXPECT_EQ(slow.get(), "");
}

TEST(BridgeServer, ManySlowCallsHoldUpNoOtherAndAClientThatLeavesStopsItsCall) {
    Served served;
    std::vector<int> waiting;
    for (int i = 0; i < 40; ++i) {
        waiting.push_back(connectTo(served.endpoint.port));
        sendAll(waiting.back(), requestLine(2, served.endpoint.token, "wait"));
    }
    // The count covers calls inside the handler at the same moment, so 40 can only be reached if
    // none of them waits for another to finish.
    ASSERT_TRUE(served.handler->await([](int count, int) { return count == 40; }))
        << "every request reaches the handler at once";
    BridgeClient client(served.support.path(), patience);
    EXPECT_EQ(client.call("qivo_get_status", AgentJSON(JSONObject{}), {})["contract_version"], AgentJSON(2));

    // The client gives up long before the connection's lifetime: its call is stopped at once.
    for (int fd : waiting) ::close(fd);
    // All 40 must stop within the 10 s patience while the connections would live for 15 s, so the
    // closed sockets are the cause.
    EXPECT_TRUE(served.handler->await([](int count, int stopped) { return count == 0 && stopped == 40; }));
}

TEST(BridgeServer, CallsBeyondTheBoundAreAnsweredBusy) {
    Served served(15s, 2);
    int waiting[2];
    for (int& fd : waiting) {
        fd = connectTo(served.endpoint.port);
        sendAll(fd, requestLine(2, served.endpoint.token, "wait"));
    }
    // Both places must be taken before the next request goes out, or that one could get in ahead
    // of a waiting call and be echoed.
    ASSERT_TRUE(served.handler->await([](int count, int) { return count == 2; }));
    // The request is valid in version, token and tool, so the bound of 2 is the only reason to
    // refuse it.
    EXPECT_EQ(exchangeRaw(served.endpoint.port, requestLine(2, served.endpoint.token, "qivo_rename_meeting")),
              errorLine("busy", "Too many bridge requests in progress"));
    for (int fd : waiting) ::close(fd);
    EXPECT_TRUE(served.handler->await([](int count, int stopped) { return count == 0 && stopped == 2; }));
}

TEST(BridgeServer, AConnectionEndsAfterItsLifetime) {
    Served served(200ms);
    // The handler is still waiting when the connection ends: no reply, and the call is told to stop
    // (it would otherwise sleep for the whole patience), while the server goes on.
    EXPECT_EQ(exchangeRaw(served.endpoint.port, requestLine(2, served.endpoint.token, "slow")), "");
    // Polled, because the client may see its connection close a moment before the handler's thread
    // has noted the stop.
    EXPECT_TRUE(test::eventually([&] { return served.handler->slowStopped.load(); }));
    // A peer that never sends its line is dropped as well.
    EXPECT_EQ(exchangeRaw(served.endpoint.port, ""), "");
    served.server.reset();
    EXPECT_TRUE(served.handler->slowStopped);
}

}  // namespace
}  // namespace qivo
