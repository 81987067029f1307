// BridgeClient against a scripted app on real loopback sockets: framing, deadlines, the contract probe,
// the request limit and cancellation.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Outcome.h"
#include "bridge/AgentRequest.h"
#include "bridge/BridgeClient.h"
#include "bridge/BridgeEndpoint.h"
#include "bridge/BridgeServer.h"
#include "fixtures/TempDir.h"
#include "json/AgentFailure.h"
#include "json/MCPContract.h"
#include "platform/Clock.h"
#include "platform/Descriptor.h"
#include "platform/Files.h"

namespace qivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// For exchanges whose point is the deadline; every other client keeps the default, so that a loaded
// machine cannot turn an answer into a timeout.
constexpr auto shortDeadline = 300ms;
// A peer wait that ends a test which would otherwise hang.
constexpr auto peerPatience = 10s;

// One accepted connection of the fake app, after its request line was read.
struct PeerConnection {
    // Borrowed: serve() closes it as soon as the behaviour returns, so a behaviour must not keep
    // it.
    int fd;
    // Null when the connection closed without a line that parses as JSON.
    AgentJSON request;

    void write(std::string_view bytes) const {
        while (!bytes.empty()) {
            // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
            // to a client that has gone into an error instead of a SIGPIPE that would end the test
            // program.
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Until the client closes its end: true then, false when the peer's patience ran out first.
    bool waitForClose() const {
        char byte;
        pollfd entry{fd, POLLIN, 0};
        // The patience starts anew after each byte that arrives; such bytes are dropped.
        while (::poll(&entry, 1, static_cast<int>(peerPatience / 1ms)) > 0) {
            // An orderly close gives 0 and a reset gives -1; both count as closed.
            if (::recv(fd, &byte, 1, 0) <= 0) return true;
        }
        return false;
    }
};

using Behaviour = std::function<void(const PeerConnection&)>;

// The app's exclusive lock on MCP/bridge.lock, held for as long as the descriptor is open.
platform::Descriptor holdLock(const fs::path& support) {
    platform::createDirectories(BridgeEndpoint::directory(support));
    platform::Descriptor fd(
        ::open(BridgeEndpoint::lockURL(support).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // A flock belongs to the open file description, so a separate open of the same file conflicts
    // with it even within this process. That lets client and fake app share one test program.
    if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("cannot lock");
    return fd;
}

// A scripted app: holds the lock, listens on 127.0.0.1, publishes its port in MCP/bridge.json of a
// fresh folder and serves one connection at a time with the current behaviour, recording each
// request's tool (an empty one for a connection that brought no request).
class FakePeer {
  public:
    // The lock is taken in the initializer list, before the socket exists, and the thread starts
    // last, when everything it uses is ready.
    explicit FakePeer(Behaviour behaviour)
        : lock_(holdLock(support_.path())), behaviour_(std::move(behaviour)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is still 0, so bind lets the system choose a free one and
        // getsockname reports which.
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("fake peer cannot listen");
        }
        port_ = ntohs(address.sin_port);
        // Published only after listen succeeded, so a client that reads the endpoint can connect
        // at once, even before serve() accepts.
        support_.write("MCP/bridge.json", BridgeEndpoint{port_, token}.text());
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the listener down makes a blocked accept4 fail, which ends serve(). Closing comes
    // after the join, so the thread never uses a descriptor number that was already released. A
    // behaviour still running is waited for.
    ~FakePeer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    static constexpr const char* token = "FAKE-TOKEN";
    const fs::path& support() const { return support_.path(); }
    std::uint16_t port() const { return port_; }
    // As a crashed app would: the endpoint stays, the lock goes.
    void releaseLock() { lock_.close(); }

    void setBehaviour(Behaviour behaviour) {
        // serve() copies the behaviour under this mutex after reading a request, so a change
        // applies from the next request it records.
        std::lock_guard lock(mutex_);
        behaviour_ = std::move(behaviour);
    }
    std::vector<std::string> tools() const {
        std::lock_guard lock(mutex_);
        return tools_;
    }
    std::vector<AgentJSON> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The requests once count connections were served; fewer when the peer's patience ran out first.
    std::vector<AgentJSON> requestsOf(std::size_t count) const {
        std::unique_lock lock(mutex_);
        // The condition is tested before the first wait, so connections already recorded are
        // returned without delay.
        served_.wait_for(lock, peerPatience, [&] { return requests_.size() >= count; });
        return requests_;
    }

  private:
    void serve() {
        for (;;) {
            // Connections that arrive while a behaviour is running wait in the listen backlog.
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // Read before the mutex is taken, so a slow client does not block a test that looks at
            // the records.
            PeerConnection connection{fd, readRequest(fd)};
            Behaviour behaviour;
            {
                // Recorded before the behaviour answers: once a client has its reply, its request
                // is already in the lists, and a test can compare them without waiting.
                std::lock_guard lock(mutex_);
                requests_.push_back(connection.request);
                const std::string* tool = connection.request["tool"].string();
                // Pushing an empty name keeps tools_ and requests_ the same length.
                tools_.push_back(tool ? *tool : "");
                // Copied so that it runs outside the mutex; a behaviour in waitForClose() would
                // otherwise block the accessors for up to 10 seconds.
                behaviour = behaviour_;
            }
            behaviour(connection);
            ::close(fd);
            served_.notify_all();
        }
    }

    static AgentJSON readRequest(int fd) {
        std::string line;
        char chunk[65536];
        pollfd entry{fd, POLLIN, 0};
        // Collects chunks until a newline, the client's close or the end of the patience. A
        // request close to 1 MiB takes many chunks.
        while (line.find('\n') == std::string::npos &&
               ::poll(&entry, 1, static_cast<int>(peerPatience / 1ms)) > 0) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            line.append(chunk, static_cast<std::size_t>(n));
        }
        try {
            // Without a newline, substr takes all that arrived. An empty or broken line fails to
            // parse and becomes the null request that tests compare with AgentJSON().
            return AgentJSON::decode(line.substr(0, line.find('\n')));
        } catch (const JSONParseError&) {
            return AgentJSON();
        }
    }

    // Declared before lock_, which is opened inside this folder. Destruction runs the other way,
    // so the lock is released before the folder goes.
    TempDir support_;
    platform::Descriptor lock_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable served_;
    Behaviour behaviour_;
    std::vector<std::string> tools_;
    std::vector<AgentJSON> requests_;
    std::thread thread_;
};

Behaviour replies(std::string bytes) {
    // The closure owns its bytes, because the behaviour outlives the argument it was made from.
    return [bytes = std::move(bytes)](const PeerConnection& connection) { connection.write(bytes); };
}

// The version is a JSON value rather than an integer, so tests can also send a string, a fraction
// or null.
AgentJSON status(AgentJSON contractVersion, AgentJSON capabilities = MCPContract::capabilities()) {
    return AgentJSON::object(
        {{"contract_version", std::move(contractVersion)}, {"capabilities", capabilities}});
}

// Answers the status probe with statusResult and anything else with {"echo": request}.
Behaviour app(AgentJSON statusResult) {
    return [statusResult = std::move(statusResult)](const PeerConnection& connection) {
        if (connection.request["tool"] == AgentJSON("qivo_get_status")) {
            connection.write(AgentJSON::object({{"result", statusResult}}).text() + "\n");
        } else {
            // Sending the request back lets a test see through the client's result what was
            // actually sent.
            const AgentJSON echo = AgentJSON::object({{"echo", connection.request}});
            connection.write(AgentJSON::object({{"result", echo}}).text() + "\n");
        }
    };
}

using test::Outcome;
using test::outcomeOf;

// Outcomes are compared as text: "code: message" for a failure and "= " followed by the JSON for a
// result.
const std::string timeout = "bridge_timeout: No response from Qivo; retry with the same request_id";
const std::string contracts = "incompatible_version: Running Qivo and MCP helper have different contracts";
const std::string noBatchUpdates =
    "incompatible_version: Running Qivo does not support batch task field updates; update Qivo and "
    "reconnect its bundled MCP helper";
const std::string notRunning = "app_unavailable: Enable MCP in Qivo and keep the app running";
const std::string bridgeUnavailable = "app_unavailable: Qivo bridge is unavailable";

TEST(BridgeClient, Replies) {
    // {"result":"aa...a"} and its newline: 4,194,304 bytes in all.
    const std::string longText = std::string(4194304 - 14, 'a');
    // The frame takes 11 bytes before the text, 2 after it and 1 for the newline, which is the 14
    // subtracted above: 4,194,290 + 14 = 4,194,304.
    const std::string limitLine = "{\"result\":\"" + longText + "\"}\n";
    const struct {
        const char* description;
        Behaviour behaviour;
        std::string expected;
        AgentJSON details;
        // Set for rows that must run into the deadline. They use the client with 300 ms, so the
        // test need not sit out the default deadline.
        bool timesOut = false;
    } rows[] = {
        {"a result", replies("{\"result\":{\"ok\":true}}\n"), R"(= {"ok":true})", {}},
        {"two lines in one chunk: only the first counts",
         replies("{\"result\":1}\n{\"result\":2}\n"),
         "= 1",
         {}},
        {"an app failure with details",
         replies(R"({"error":{"code":"busy","message":"Busy now","details":{"id":"A"}}})"
                 "\n"),
         "busy: Busy now", AgentJSON::object({{"id", "A"}})},
        {"JSON without a newline, then closed",
         replies("{\"result\":1}"),
         "bridge_failed: Incomplete bridge message",
         {}},
        {"closed without a byte", replies(""), "bridge_failed: Incomplete bridge message", {}},
        {"garbage", replies("<html>\n"), "JSONParseError", {}},
        {"a reply line of exactly the limit", replies(limitLine), "= \"" + longText + "\"", {}},
        {"more than 4 MiB",
         replies(std::string(4194305, 'x')),
         "message_too_large: Bridge message exceeds limit",
         {}},
        {"never answers", [](const PeerConnection& c) { c.waitForClose(); }, timeout, {}, true},
        // The answer comes once the client has given up, or after the peer's patience: a client that
        // waited past its deadline would read it.
        {"answers after the deadline",
         [](const PeerConnection& c) {
             // Returns when the client hangs up, so the late answer goes to a connection that
             // nobody reads.
             c.waitForClose();
             c.write("{\"result\":1}\n");
         },
         timeout,
         {},
         true},
    };
    // One peer serves all rows; its first behaviour is replaced before the first send.
    FakePeer peer(replies(""));
    const BridgeClient patient(peer.support());
    const BridgeClient hasty(peer.support(), shortDeadline);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        peer.setBehaviour(row.behaviour);
        const BridgeClient& client = row.timesOut ? hasty : patient;
        const Outcome outcome =
            outcomeOf([&] { return client.send("qivo_rename_meeting", AgentJSON(JSONObject{}), {}); });
        EXPECT_EQ(outcome.text, row.expected);
        EXPECT_EQ(outcome.details, row.details);
    }
    // Every row sends the same call, so the first request stands for all. The whole object is
    // compared, so an extra or missing field fails too.
    const AgentJSON request = peer.requests().front();
    EXPECT_EQ(request, AgentJSON::object({{"contractVersion", 2},
                                          {"token", FakePeer::token},
                                          {"tool", "qivo_rename_meeting"},
                                          {"arguments", AgentJSON(JSONObject{})}}));
}

TEST(BridgeClient, RequestLineLimitIsCheckedBeforeConnecting) {
    FakePeer peer(replies("{\"result\":\"sent\"}\n"));
    const BridgeClient client(peer.support());
    // Builds arguments whose request line has exactly lineBytes bytes. The line is measured with
    // an empty title, then one 't' is added per missing byte; 't' needs no escaping, so each adds
    // exactly one. Version, token and tool must match what the client sends, or the sum is off.
    const auto argumentsOfLength = [&](std::size_t lineBytes) {
        const std::size_t base =
            AgentRequest::line(2, FakePeer::token, "qivo_create_task", AgentJSON::object({{"title", ""}}))
                .size();
        return AgentJSON::object({{"title", std::string(lineBytes - base, 't')}});
    };
    // 1,048,576 is 1024 * 1024, the largest line allowed; the next call is one byte longer.
    EXPECT_EQ(outcomeOf([&] { return client.send("qivo_create_task", argumentsOfLength(1048576), {}); }).text,
              "= \"sent\"");
    EXPECT_EQ(outcomeOf([&] { return client.send("qivo_create_task", argumentsOfLength(1048577), {}); }).text,
              "request_too_large: Bridge request exceeds 1 MiB");
    // Only the accepted call shows up in the peer's record.
    EXPECT_EQ(peer.tools().size(), 1u);
}

TEST(BridgeClient, UnusableEndpointIsAppUnavailableWithoutConnecting) {
    FakePeer peer(app(status(2)));
    const fs::path file = BridgeEndpoint::url(peer.support());
    // Kept so that each row can start again from the endpoint as the peer published it.
    const std::string published = platform::readPrivateFile(file);
    // Each setup spoils one thing. The link leads to the untouched, still private file, so only
    // the link is at fault. Truncating keeps mode 0600, so the last row fails on its content: port
    // 70000 is above 65535, the largest TCP port.
    const struct {
        const char* description;
        std::function<void()> setup;
    } rows[] = {
        {"missing", [&] { fs::remove(file); }},
        {"mode 0644", [&] { fs::permissions(file, fs::perms(0644)); }},
        {"a link",
         [&] {
             fs::rename(file, peer.support() / "elsewhere.json");
             fs::create_symlink(peer.support() / "elsewhere.json", file);
         }},
        {"not an endpoint",
         [&] { std::ofstream(file, std::ios::trunc) << R"({"port":70000,"token":"FAKE-TOKEN"})"; }},
    };
    BridgeClient client(peer.support());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        std::error_code ignored;
        // The earlier row may have left a link here, and writing through it would restore the
        // target instead of the endpoint file.
        fs::remove(file, ignored);
        fs::remove(peer.support() / "elsewhere.json", ignored);
        std::ofstream(file) << published;
        // A newly created file gets its mode from the umask, which usually lets others read it.
        // The private mode is restored before setup() so that the row's own change is the only
        // difference.
        fs::permissions(file, fs::perms(0600));
        row.setup();
        EXPECT_EQ(outcomeOf([&] { return client.call("qivo_get_status", AgentJSON(JSONObject{}), {}); }).text,
                  notRunning);
        EXPECT_EQ(
            outcomeOf([&] { return client.call("qivo_move_meeting", AgentJSON(JSONObject{}), {}); }).text,
            notRunning);
    }
    // The peer also records connections that bring no request, as an empty tool name, so an empty
    // list covers those as well.
    EXPECT_TRUE(peer.tools().empty());
}

TEST(BridgeClient, NothingListeningIsBridgeUnavailable) {
    TempDir support;
    // A port that was just free: bound, then released.
    std::uint16_t port;
    {
        // Its destructor at the end of this block closes the listener, after which a connection to
        // the port is refused.
        FakePeer closed(replies(""));
        port = closed.port();
    }
    // With the lock held, the endpoint looks alive, so the failure comes from the connection and
    // gives another message than notRunning.
    const platform::Descriptor lock = holdLock(support.path());
    support.write("MCP/bridge.json", BridgeEndpoint{port, "T"}.text());
    EXPECT_EQ(outcomeOf([&] { return BridgeClient(support.path()).send("qivo_get_status", {}, {}); }).text,
              "app_unavailable: Qivo bridge is unavailable");
}

TEST(BridgeClient, StatusIsSentOnceAndEveryOtherCallAfterACheckedProbe) {
    FakePeer peer(app(status(2)));
    BridgeClient client(peer.support());
    const AgentJSON arguments = AgentJSON::object({{"verbose", true}});

    EXPECT_EQ(client.call("qivo_get_status", arguments, {}), status(2));
    // The status call is its own probe: one request, which carries the caller's arguments.
    EXPECT_EQ(peer.tools(), std::vector<std::string>{"qivo_get_status"});
    EXPECT_EQ(peer.requests()[0]["arguments"], arguments);

    const AgentJSON echoed = client.call("qivo_rename_meeting", arguments, {});
    EXPECT_EQ(echoed["echo"]["arguments"], arguments);
    EXPECT_EQ(peer.tools(),
              (std::vector<std::string>{"qivo_get_status", "qivo_get_status", "qivo_rename_meeting"}));
    // The probe sent ahead of another tool has empty arguments; the caller's go only with the real
    // call.
    EXPECT_EQ(peer.requests()[1]["arguments"], AgentJSON(JSONObject{}));
}

TEST(BridgeClient, AnotherContractRefusesTheCallBeforeItIsSent) {
    // Only the integer 2 matches: one below, one above, the right digit as a string, a fraction
    // and null are all refused.
    const AgentJSON versions[] = {AgentJSON(1), AgentJSON(3), AgentJSON("2"), AgentJSON(2.5), AgentJSON()};
    for (const AgentJSON& version : versions) {
        SCOPED_TRACE(version.text());
        // A new peer for each version, so the list of tools below starts empty.
        FakePeer peer(app(status(version)));
        BridgeClient client(peer.support());
        EXPECT_EQ(outcomeOf([&] { return client.call("qivo_get_status", AgentJSON(JSONObject{}), {}); }).text,
                  contracts);
        EXPECT_EQ(
            outcomeOf([&] { return client.call("qivo_move_meeting", AgentJSON(JSONObject{}), {}); }).text,
            contracts);
        // The first entry is the status call itself and the second the probe for the move, which
        // was never sent.
        EXPECT_EQ(peer.tools(), (std::vector<std::string>{"qivo_get_status", "qivo_get_status"}));
    }
    // The result is an array, so there is no contract_version to find in it, even though it
    // contains a 2.
    FakePeer notAnObject(replies("{\"result\":[2]}\n"));
    EXPECT_EQ(
        outcomeOf([&] {
            return BridgeClient(notAnObject.support()).call("qivo_move_meeting", AgentJSON(JSONObject{}), {});
        }).text,
        contracts);
}

TEST(BridgeClient, BatchFieldUpdatesNeedTheAppsCapability) {
    // Two ways to lack the capability: the key is absent, or it holds the text "true" instead of
    // the boolean.
    AgentJSON without = MCPContract::capabilities();
    without.object()->erase("task_batch_updates");
    AgentJSON asText = MCPContract::capabilities();
    asText.object()->set("task_batch_updates", "true");
    // Builds the arguments of a batch with one operation per given type; no types gives an empty
    // list.
    const auto operations = [](std::initializer_list<const char*> types) {
        JSONArray list;
        for (const char* type : types) list.push_back(AgentJSON::object({{"type", type}, {"op_id", "o"}}));
        return AgentJSON::object({{"operations", AgentJSON(std::move(list))}, {"request_id", "r"}});
    };
    const struct {
        const char* description;
        const char* tool;
        AgentJSON arguments;
        AgentJSON capabilities;
        // Whether the call should follow its probe. It is held back only when the tool is
        // qivo_apply_task_changes, at least one operation is an update_task and the capability is
        // not the boolean true.
        bool forwarded;
    } rows[] = {
        {"move_task only", "qivo_apply_task_changes", operations({"move_task", "move_task"}), without, true},
        {"one update_task among others", "qivo_apply_task_changes", operations({"move_task", "update_task"}),
         without, false},
        {"empty operations", "qivo_apply_task_changes", operations({}), without, true},
        {"update_task with the capability", "qivo_apply_task_changes", operations({"update_task"}),
         MCPContract::capabilities(), true},
        {"a capability that is not the boolean true", "qivo_apply_task_changes", operations({"update_task"}),
         asText, false},
        {"no capabilities at all", "qivo_apply_task_changes", operations({"update_task"}), AgentJSON(),
         false},
        {"update_task under another tool", "qivo_create_task", operations({"update_task"}), without, true},
    };
    FakePeer peer(replies(""));
    BridgeClient client(peer.support());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        peer.setBehaviour(app(status(2, row.capabilities)));
        // The peer is shared by all rows, so requests are counted from here.
        const std::size_t before = peer.tools().size();
        const Outcome outcome = outcomeOf([&] { return client.call(row.tool, row.arguments, {}); });
        // A client that refused to connect sent nothing: that is a failure, not a crash.
        ASSERT_FALSE(peer.requests().empty()) << outcome.text;
        // The last request is the call itself if it was forwarded, otherwise the probe. Only a
        // forwarded call is compared with this echo.
        const AgentJSON echo = AgentJSON::object({{"echo", peer.requests().back()}});
        EXPECT_EQ(outcome.text, row.forwarded ? "= " + echo.text() : noBatchUpdates);
        // Two requests are the probe and the call; one is the probe alone.
        EXPECT_EQ(peer.tools().size() - before, row.forwarded ? 2u : 1u);
        EXPECT_EQ(peer.requests().back()["arguments"],
                  row.forwarded ? row.arguments : AgentJSON(JSONObject{}));
    }
}

TEST(BridgeClient, CancellationEndsTheExchangeAtOnceAndClosesTheConnection) {
    // Both promises are declared before the peer, so its destructor joins the serving thread while
    // they still exist. A promise can be set only once, so this behaviour can serve just one
    // connection with a request or without.
    std::promise<void> requestArrived;
    std::promise<bool> peerSawClose;
    FakePeer peer([&](const PeerConnection& connection) {
        requestArrived.set_value();
        peerSawClose.set_value(connection.waitForClose());
    });
    const BridgeClient client(peer.support());  // the default 10 s deadline, which would say bridge_timeout
    std::stop_source stop;
    // Cancelled while the client waits for the answer.
    std::jthread canceller([&, arrived = requestArrived.get_future()] {
        // Waiting for the request first makes sure that the cancellation hits a client waiting for
        // its answer, not one that has yet to send.
        if (arrived.wait_for(peerPatience) == std::future_status::ready) stop.request_stop();
    });
    EXPECT_EQ(outcomeOf([&] {
                  return client.send("qivo_move_meeting", AgentJSON(JSONObject{}), stop.get_token());
              }).text,
              "CancelledError");
    // The connection was closed by the client, not left for the peer's patience to end.
    std::future<bool> closed = peerSawClose.get_future();
    ASSERT_EQ(closed.wait_for(peerPatience), std::future_status::ready);
    // False would mean that waitForClose() gave up, with the client's end still open.
    EXPECT_TRUE(closed.get());

    // Already cancelled: nothing is sent.
    EXPECT_EQ(outcomeOf([&] {
                  return client.send("qivo_move_meeting", AgentJSON(JSONObject{}), stop.get_token());
              }).text,
              "CancelledError");
    EXPECT_EQ(peer.tools().size(), 1u);
}

// The app answering the status tool, for a server started after a refused call.
class StatusApp final : public AgentBackend {
  public:
    // Gives the same status for every tool and ignores arguments and cancellation.
    AgentJSON call(const std::string&, const AgentJSON&, std::stop_token) override { return status(2); }
};

TEST(BridgeClient, AStaleEndpointGetsNoRequest) {
    // In every row the endpoint file stays valid and the peer keeps listening; only the item at
    // the lock's path changes. In the replacement row the peer still holds its lock, but on the
    // file that was unlinked, so the path now leads to a file nobody has locked.
    const struct {
        const char* description;
        std::function<void(FakePeer&)> setup;
    } rows[] = {
        {"a lock nobody holds", [](FakePeer& peer) { peer.releaseLock(); }},
        {"no lock file",
         [](FakePeer& peer) {
             peer.releaseLock();
             // Removing the name alone would leave the peer holding a lock on a file without a
             // path, so the lock is released first.
             fs::remove(BridgeEndpoint::lockURL(peer.support()));
         }},
        {"the held lock's file replaced by a free one",
         [](FakePeer& peer) {
             const fs::path file = BridgeEndpoint::lockURL(peer.support());
             fs::remove(file);
             std::ofstream(file).close();
         }},
        {"a link to the held lock",
         [](FakePeer& peer) {
             const fs::path file = BridgeEndpoint::lockURL(peer.support());
             // Renaming keeps the lock, which belongs to the file and not to its name. The link
             // therefore leads to a lock that is really held, and is still refused.
             fs::rename(file, peer.support() / "held.lock");
             fs::create_symlink(peer.support() / "held.lock", file);
         }},
        {"a FIFO, not waited on",
         [](FakePeer& peer) {
             const fs::path file = BridgeEndpoint::lockURL(peer.support());
             fs::remove(file);
             ::mkfifo(file.c_str(), 0600);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        FakePeer peer(app(status(2)));
        row.setup(peer);
        // Noted after the setup, so a missing lock file is expected to stay missing: the client
        // must not create one.
        const fs::file_type lockKind = fs::symlink_status(BridgeEndpoint::lockURL(peer.support())).type();
        BridgeClient client(peer.support());
        EXPECT_EQ(outcomeOf([&] { return client.send("qivo_get_status", AgentJSON(JSONObject{}), {}); }).text,
                  notRunning);
        EXPECT_EQ(
            outcomeOf([&] { return client.send("qivo_move_meeting", AgentJSON(JSONObject{}), {}); }).text,
            notRunning);
        // The client may return before the peer has noticed the closed connection, so this waits
        // for both. Each null entry is a connection that ended without a request.
        EXPECT_EQ(peer.requestsOf(2), std::vector<AgentJSON>(2, AgentJSON())) << "connected, nothing sent";
        EXPECT_EQ(fs::symlink_status(BridgeEndpoint::lockURL(peer.support())).type(), lockKind)
            << "the probe changes nothing";
    }
    // The probe leaves the lock free: an app that starts after a refused call serves it.
    FakePeer crashed(app(status(2)));
    // The peer goes on listening and its endpoint file stays, so the lock is the only sign that
    // the app is gone.
    crashed.releaseLock();
    BridgeClient client(crashed.support());
    ASSERT_EQ(outcomeOf([&] { return client.call("qivo_get_status", AgentJSON(JSONObject{}), {}); }).text,
              notRunning);
    const BridgeServer restarted(crashed.support(), std::make_shared<StatusApp>());
    // The same client object is used again, so it must find the new server's endpoint instead of
    // holding on to the one it failed with.
    EXPECT_EQ(client.call("qivo_get_status", AgentJSON(JSONObject{}), {}), status(2));
    // Still just the connection of the refused call, which shows that the second call did not go
    // to the old listener.
    EXPECT_EQ(crashed.requestsOf(1), std::vector<AgentJSON>{AgentJSON()});
}

// A listener of another user in a child process, on a port of the system's choice. Once told to
// finish, it reports how many connections it took and how many bytes they brought.
class Squatter {
  public:
    static constexpr uid_t nobody = 65534;
    // Sent through the pipe as raw bytes, which works because the child is a fork of the same
    // program and has the same layout.
    struct Seen {
        std::uint32_t connections = 0;
        std::uint64_t bytes = 0;
    };

    Squatter() {
        // One pipe brings the port and later the counts to the parent. Nothing is ever written to
        // the other: closing its write end is the signal to finish.
        int toParent[2], toChild[2];
        if (::pipe2(toParent, O_CLOEXEC) != 0 || ::pipe2(toChild, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        // The child leaves through _exit, so it runs no destructors or exit handlers that belong
        // to the parent's test.
        child_ = ::fork();
        if (child_ == 0) {
            ::close(toParent[0]);
            ::close(toChild[1]);
            ::_exit(serve(toParent[1], toChild[0]));
        }
        ::close(toParent[1]);
        ::close(toChild[0]);
        // The parent's copies of the child's ends are closed by now. If the child dies early, the
        // read below therefore ends instead of waiting forever.
        fromChild_ = toParent[0];
        finish_ = toChild[1];
        // Blocks until the child is listening or has failed. Port 0 stands for a failure, which
        // the test checks before going on.
        if (child_ < 0 || !readAll(fromChild_, &port_, sizeof port_)) port_ = 0;
    }
    ~Squatter() { finish(); }

    std::uint16_t port() const { return port_; }

    Seen finish() {
        // Only the first call talks to the child; later ones, including the destructor's, return
        // the stored counts.
        if (finish_ >= 0) {
            ::close(finish_);
            finish_ = -1;
            // Lost counts become the largest values, since zeros would look like a listener that
            // received no byte.
            if (!readAll(fromChild_, &seen_, sizeof seen_)) seen_ = Seen{~0u, ~0ull};
            ::close(fromChild_);
            ::waitpid(child_, nullptr, 0);
        }
        return seen_;
    }

  private:
    static bool readAll(int fd, void* into, std::size_t size) {
        auto* bytes = static_cast<char*>(into);
        while (size > 0) {
            // A pipe may deliver fewer bytes than asked for, hence the loop. The end of the pipe
            // before size bytes counts as a failure.
            const ssize_t n = ::read(fd, bytes, size);
            if (n <= 0) return false;
            bytes += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    static std::uint64_t drain(int connection) {
        std::uint64_t bytes = 0;
        char chunk[4096];
        // Runs until the client closes or the connection fails. A failed accept hands in -1, for
        // which recv fails at once and the count is 0.
        for (ssize_t n; (n = ::recv(connection, chunk, sizeof chunk, 0)) > 0;)
            bytes += static_cast<std::size_t>(n);
        ::close(connection);
        return bytes;
    }

    // In the child: system calls only. Reads every connection to its end until the parent says finish.
    static int serve(int toParent, int finish) {
        // The order matters: groups first and the user last, because a process that has given up
        // root may no longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0) {
            return 1;
        }
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 16) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return 1;
        }
        const std::uint16_t port = ntohs(address.sin_port);
        // Sent only after listen, so the parent can publish the port as soon as it has read it.
        if (::write(toParent, &port, sizeof port) != sizeof port) return 1;
        Seen seen;
        for (;;) {
            pollfd entries[] = {{listener, POLLIN, 0}, {finish, POLLIN, 0}};
            // An interrupted poll is simply repeated.
            if (::poll(entries, 2, -1) < 0) continue;
            // The listener is looked at first, so connections already waiting are counted before
            // the child finishes. When poll returns without one, the closed pipe has woken it; a
            // hang-up is reported even though only POLLIN was asked for.
            if ((entries[0].revents & POLLIN) == 0) break;
            ++seen.connections;
            seen.bytes += drain(::accept(listener, nullptr, nullptr));
        }
        return ::write(toParent, &seen, sizeof seen) == sizeof seen ? 0 : 1;
    }

    pid_t child_ = -1;
    int fromChild_ = -1;
    int finish_ = -1;
    std::uint16_t port_ = 0;
    Seen seen_;
};

TEST(BridgeClient, AListenerOfAnotherUserOnTheEndpointsPortGetsNoByte) {
    // The child can switch to another user only when it starts as root.
    if (::geteuid() != 0) GTEST_SKIP() << "listening as another user needs root";
    // The client connects, finds that the listener is not this user's and sends nothing, whether or
    // not something holds the lock.
    const struct {
        const char* description;
        bool lockHeld;
    } rows[] = {{"the lock held", true}, {"the lock free", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        TempDir support;
        // Lives for one row only, so the row that needs a free lock does not inherit it from the
        // one before.
        std::optional<platform::Descriptor> lock;
        if (row.lockHeld) lock.emplace(holdLock(support.path()));
        // holdLock() creates this folder as well, but it runs only in the row with the lock held.
        platform::createDirectories(BridgeEndpoint::directory(support.path()));
        Squatter squatter;
        ASSERT_NE(squatter.port(), 0) << "the squatter could not listen";
        support.write("MCP/bridge.json", BridgeEndpoint{squatter.port(), "SECRET"}.text());
        BridgeClient client(support.path());
        EXPECT_EQ(outcomeOf([&] { return client.send("qivo_get_status", AgentJSON(JSONObject{}), {}); }).text,
                  bridgeUnavailable);
        EXPECT_EQ(
            outcomeOf([&] { return client.call("qivo_move_meeting", AgentJSON(JSONObject{}), {}); }).text,
            bridgeUnavailable);
        // Ends the child before the checks, so the counts are final.
        const Squatter::Seen seen = squatter.finish();
        // One connection for send and one for call, whose probe already fails. Exactly two shows
        // that the client did reach the listener, which gives the zero bytes below their meaning.
        EXPECT_EQ(seen.connections, 2u);
        EXPECT_EQ(seen.bytes, 0u);
    }
}

}  // namespace
}  // namespace qivo
