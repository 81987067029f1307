// BridgeClient against a scripted app on real loopback sockets: framing, deadlines, the contract probe,
// the request limit and cancellation.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Outcome.h"
#include "bridge/AgentRequest.h"
#include "bridge/BridgeClient.h"
#include "bridge/BridgeEndpoint.h"
#include "fixtures/TempDir.h"
#include "json/AgentFailure.h"
#include "json/MCPContract.h"
#include "platform/Clock.h"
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
    int fd;
    AgentJSON request;

    void write(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Until the client closes its end: true then, false when the peer's patience ran out first.
    bool waitForClose() const {
        char byte;
        pollfd entry{fd, POLLIN, 0};
        while (::poll(&entry, 1, static_cast<int>(peerPatience / 1ms)) > 0) {
            if (::recv(fd, &byte, 1, 0) <= 0) return true;
        }
        return false;
    }
};

using Behaviour = std::function<void(const PeerConnection&)>;

// A scripted app: listens on 127.0.0.1, publishes its port in MCP/bridge.json of a fresh folder and
// serves one connection at a time with the current behaviour, recording each request's tool.
class FakePeer {
  public:
    explicit FakePeer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("fake peer cannot listen");
        }
        port_ = ntohs(address.sin_port);
        platform::createDirectories(BridgeEndpoint::directory(support_.path()));
        support_.write("MCP/bridge.json", BridgeEndpoint{port_, token}.text());
        thread_ = std::thread([this] { serve(); });
    }
    ~FakePeer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    static constexpr const char* token = "FAKE-TOKEN";
    const fs::path& support() const { return support_.path(); }
    std::uint16_t port() const { return port_; }

    void setBehaviour(Behaviour behaviour) {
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

  private:
    void serve() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            PeerConnection connection{fd, readRequest(fd)};
            Behaviour behaviour;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(connection.request);
                const std::string* tool = connection.request["tool"].string();
                tools_.push_back(tool ? *tool : "");
                behaviour = behaviour_;
            }
            behaviour(connection);
            ::close(fd);
        }
    }

    static AgentJSON readRequest(int fd) {
        std::string line;
        char chunk[65536];
        pollfd entry{fd, POLLIN, 0};
        while (line.find('\n') == std::string::npos &&
               ::poll(&entry, 1, static_cast<int>(peerPatience / 1ms)) > 0) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            line.append(chunk, static_cast<std::size_t>(n));
        }
        try {
            return AgentJSON::decode(line.substr(0, line.find('\n')));
        } catch (const JSONParseError&) {
            return AgentJSON();
        }
    }

    TempDir support_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    Behaviour behaviour_;
    std::vector<std::string> tools_;
    std::vector<AgentJSON> requests_;
    std::thread thread_;
};

Behaviour replies(std::string bytes) {
    return [bytes = std::move(bytes)](const PeerConnection& connection) { connection.write(bytes); };
}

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
            const AgentJSON echo = AgentJSON::object({{"echo", connection.request}});
            connection.write(AgentJSON::object({{"result", echo}}).text() + "\n");
        }
    };
}

using test::Outcome;
using test::outcomeOf;

const std::string timeout = "bridge_timeout: No response from Qivo; retry with the same request_id";
const std::string contracts = "incompatible_version: Running Qivo and MCP helper have different contracts";
const std::string noBatchUpdates =
    "incompatible_version: Running Qivo does not support batch task field updates; update Qivo and "
    "reconnect its bundled MCP helper";
const std::string notRunning = "app_unavailable: Enable MCP in Qivo and keep the app running";

TEST(BridgeClient, Replies) {
    // {"result":"aa...a"} and its newline: 4,194,304 bytes in all.
    const std::string longText = std::string(4194304 - 14, 'a');
    const std::string limitLine = "{\"result\":\"" + longText + "\"}\n";
    const struct {
        const char* description;
        Behaviour behaviour;
        std::string expected;
        AgentJSON details;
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
             c.waitForClose();
             c.write("{\"result\":1}\n");
         },
         timeout,
         {},
         true},
    };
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
    const AgentJSON request = peer.requests().front();
    EXPECT_EQ(request, AgentJSON::object({{"contractVersion", 2},
                                          {"token", FakePeer::token},
                                          {"tool", "qivo_rename_meeting"},
                                          {"arguments", AgentJSON(JSONObject{})}}));
}

TEST(BridgeClient, RequestLineLimitIsCheckedBeforeConnecting) {
    FakePeer peer(replies("{\"result\":\"sent\"}\n"));
    const BridgeClient client(peer.support());
    const auto argumentsOfLength = [&](std::size_t lineBytes) {
        const std::size_t base =
            AgentRequest::line(2, FakePeer::token, "qivo_create_task", AgentJSON::object({{"title", ""}}))
                .size();
        return AgentJSON::object({{"title", std::string(lineBytes - base, 't')}});
    };
    EXPECT_EQ(outcomeOf([&] { return client.send("qivo_create_task", argumentsOfLength(1048576), {}); }).text,
              "= \"sent\"");
    EXPECT_EQ(outcomeOf([&] { return client.send("qivo_create_task", argumentsOfLength(1048577), {}); }).text,
              "request_too_large: Bridge request exceeds 1 MiB");
    EXPECT_EQ(peer.tools().size(), 1u);
}

TEST(BridgeClient, UnusableEndpointIsAppUnavailableWithoutConnecting) {
    FakePeer peer(app(status(2)));
    const fs::path file = BridgeEndpoint::url(peer.support());
    const std::string published = platform::readPrivateFile(file);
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
        fs::remove(file, ignored);
        fs::remove(peer.support() / "elsewhere.json", ignored);
        std::ofstream(file) << published;
        fs::permissions(file, fs::perms(0600));
        row.setup();
        EXPECT_EQ(outcomeOf([&] { return client.call("qivo_get_status", AgentJSON(JSONObject{}), {}); }).text,
                  notRunning);
        EXPECT_EQ(
            outcomeOf([&] { return client.call("qivo_move_meeting", AgentJSON(JSONObject{}), {}); }).text,
            notRunning);
    }
    EXPECT_TRUE(peer.tools().empty());
}

TEST(BridgeClient, NothingListeningIsBridgeUnavailable) {
    TempDir support;
    // A port that was just free: bound, then released.
    std::uint16_t port;
    {
        FakePeer closed(replies(""));
        port = closed.port();
    }
    platform::createDirectories(BridgeEndpoint::directory(support.path()));
    support.write("MCP/bridge.json", BridgeEndpoint{port, "T"}.text());
    EXPECT_EQ(outcomeOf([&] { return BridgeClient(support.path()).send("qivo_get_status", {}, {}); }).text,
              "app_unavailable: Qivo bridge is unavailable");
}

TEST(BridgeClient, StatusIsSentOnceAndEveryOtherCallAfterACheckedProbe) {
    FakePeer peer(app(status(2)));
    BridgeClient client(peer.support());
    const AgentJSON arguments = AgentJSON::object({{"verbose", true}});

    EXPECT_EQ(client.call("qivo_get_status", arguments, {}), status(2));
    EXPECT_EQ(peer.tools(), std::vector<std::string>{"qivo_get_status"});
    EXPECT_EQ(peer.requests()[0]["arguments"], arguments);

    const AgentJSON echoed = client.call("qivo_rename_meeting", arguments, {});
    EXPECT_EQ(echoed["echo"]["arguments"], arguments);
    EXPECT_EQ(peer.tools(),
              (std::vector<std::string>{"qivo_get_status", "qivo_get_status", "qivo_rename_meeting"}));
    EXPECT_EQ(peer.requests()[1]["arguments"], AgentJSON(JSONObject{}));
}

TEST(BridgeClient, AnotherContractRefusesTheCallBeforeItIsSent) {
    const AgentJSON versions[] = {AgentJSON(1), AgentJSON(3), AgentJSON("2"), AgentJSON(2.5), AgentJSON()};
    for (const AgentJSON& version : versions) {
        SCOPED_TRACE(version.text());
        FakePeer peer(app(status(version)));
        BridgeClient client(peer.support());
        EXPECT_EQ(outcomeOf([&] { return client.call("qivo_get_status", AgentJSON(JSONObject{}), {}); }).text,
                  contracts);
        EXPECT_EQ(
            outcomeOf([&] { return client.call("qivo_move_meeting", AgentJSON(JSONObject{}), {}); }).text,
            contracts);
        EXPECT_EQ(peer.tools(), (std::vector<std::string>{"qivo_get_status", "qivo_get_status"}));
    }
    FakePeer notAnObject(replies("{\"result\":[2]}\n"));
    EXPECT_EQ(
        outcomeOf([&] {
            return BridgeClient(notAnObject.support()).call("qivo_move_meeting", AgentJSON(JSONObject{}), {});
        }).text,
        contracts);
}

TEST(BridgeClient, BatchFieldUpdatesNeedTheAppsCapability) {
    AgentJSON without = MCPContract::capabilities();
    without.object()->erase("task_batch_updates");
    AgentJSON asText = MCPContract::capabilities();
    asText.object()->set("task_batch_updates", "true");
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
        const std::size_t before = peer.tools().size();
        const Outcome outcome = outcomeOf([&] { return client.call(row.tool, row.arguments, {}); });
        const AgentJSON echo = AgentJSON::object({{"echo", peer.requests().back()}});
        EXPECT_EQ(outcome.text, row.forwarded ? "= " + echo.text() : noBatchUpdates);
        EXPECT_EQ(peer.tools().size() - before, row.forwarded ? 2u : 1u);
        EXPECT_EQ(peer.requests().back()["arguments"],
                  row.forwarded ? row.arguments : AgentJSON(JSONObject{}));
    }
}

TEST(BridgeClient, CancellationEndsTheExchangeAtOnceAndClosesTheConnection) {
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
        if (arrived.wait_for(peerPatience) == std::future_status::ready) stop.request_stop();
    });
    EXPECT_EQ(outcomeOf([&] {
                  return client.send("qivo_move_meeting", AgentJSON(JSONObject{}), stop.get_token());
              }).text,
              "CancelledError");
    // The connection was closed by the client, not left for the peer's patience to end.
    std::future<bool> closed = peerSawClose.get_future();
    ASSERT_EQ(closed.wait_for(peerPatience), std::future_status::ready);
    EXPECT_TRUE(closed.get());

    // Already cancelled: nothing is sent.
    EXPECT_EQ(outcomeOf([&] {
                  return client.send("qivo_move_meeting", AgentJSON(JSONObject{}), stop.get_token());
              }).text,
              "CancelledError");
    EXPECT_EQ(peer.tools().size(), 1u);
}

}  // namespace
}  // namespace qivo
