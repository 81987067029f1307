// The real binary in HTTP mode, socket-activated as the service manager does it (systemd-socket-activate,
// or a socket of the test's own handed over by `sh -c 'LISTEN_PID=$$ ... exec'`), driven by curl and
// by raw connections: every check, the body limit, the idle exit, load and hostile clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "StdioSession.h"
#include "access/MCPHTTPToken.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/LibraryBuilder.h"
#include "fixtures/LoopbackHTTP.h"

namespace qivo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the binary as a child process on a loopback socket and compares status, headers, body, exit
// code and open descriptors with what is expected. HTTPHelper ties this together: its constructor
// prepares the token file and starts the process, post, call and curl send requests to its port,
// and finish stops it and searches its output for the token. The free functions build the request
// and reply texts that the tests share. Tests that forward a tool call create a BridgePeer with a
// script file before the helper. Descriptor checks compare against a listing taken after a first
// answered request.
constexpr const char* socketName = "qivo-mcp";

// Looks in three fixed folders in this order and takes the first hit; PATH is not consulted. With
// no hit the bare name goes back to the caller.
std::string onPath(const char* program) {
    for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        const fs::path candidate = fs::path(folder) / program;
        if (fs::exists(candidate)) return candidate.string();
    }
    return program;
}

std::string jsonRPC(int id, const std::string& method, const AgentJSON& params) {
    return AgentJSON::object({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}).text();
}

// The default arguments are an empty object, so the request carries "arguments":{} and not null.
std::string toolCall(int id, const std::string& tool, const AgentJSON& arguments = AgentJSON(JSONObject{})) {
    return jsonRPC(id, "tools/call", AgentJSON::object({{"name", tool}, {"arguments", arguments}}));
}

// Tests compare this text byte for byte, so the order of the keys matters, as does the null id.
// The message goes in unescaped and must hold no quotes or backslashes.
std::string refusal(const std::string& message) {
    return R"({"error":{"code":-32600,"message":"Invalid Request: )" + message +
           R"("},"id":null,"jsonrpc":"2.0"})";
}

// The helper in HTTP mode on a fixture library. `activated`: started by systemd-socket-activate at
// the first connection; otherwise at once, on a socket the test binds and hands over as descriptor 3.
class HTTPHelper {
  public:
    enum class Start { activated, atOnce };

    // The options of a test follow the common arguments, and all of them follow the binary's name
    // on the command line, whichever way it is started.
    HTTPHelper(LibraryBuilder& library, Start start, std::vector<std::string> options = {}) {
        // The token file must exist under the same support folder and identity that the arguments
        // below name, or the helper and the requests of the test would not share a token.
        token = MCPHTTPToken::prepare(MCPHTTPToken::url(library.support(), "test-client"));
        std::vector<std::string> arguments{"--app-support",         library.support().string(),
                                           "--recordings-root",     library.recordings().string(),
                                           "--launchd-socket",      socketName,
                                           "--http-token-identity", "test-client"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        if (start == Start::activated) {
            // This listener only yields a free port number. It is closed again because
            // systemd-socket-activate binds the port itself.
            const LoopbackListener probe = listenOnLoopback();
            port = probe.port;
            ::close(probe.fd);
            // What goes in front belongs to systemd-socket-activate: its own options, then the
            // program to run. Everything after QIVO_BINARY is passed on to the helper.
            arguments.insert(arguments.begin(), {"-l", "127.0.0.1:" + std::to_string(port),
                                                 std::string("--fdname=") + socketName, QIVO_BINARY});
            // Without --accept, systemd-socket-activate replaces itself with the helper by exec,
            // so this process keeps its pid and becomes the helper once a connection arrives.
            process = std::make_unique<ChildProcess>(onPath("systemd-socket-activate"), arguments);
            // It reports on standard error once it listens.
            waitUntilListening();
        } else {
            const LoopbackListener listener = listenOnLoopback();
            port = listener.port;
            // The test closes its own copy after the hand-over. Were it kept open, the port would
            // still take connections after the helper has ended, and the check that connecting
            // fails after a stop would break.
            process = handOver({listener.fd}, socketName, arguments);
            ::close(listener.fd);
        }
    }

    // `sh -c 'LISTEN_PID=$$ ... exec qivo-mcp ...'`: exec keeps the pid that LISTEN_PID names.
    static std::unique_ptr<ChildProcess> handOver(const std::vector<int>& sockets, const std::string& names,
                                                  const std::vector<std::string>& arguments) {
        // After the script, sh takes QIVO_BINARY as $0 and the rest as $@, so the quoted "$0" "$@"
        // passes each argument on unsplit, even one with spaces. The names are separated by
        // colons, one for each socket: two sockets give LISTEN_FDS=2 and, for instance,
        // qivo-mcp:qivo-mcp.
        std::vector<std::string> shell{"-c",
                                       "LISTEN_PID=$$ LISTEN_FDS=" + std::to_string(sockets.size()) +
                                           " LISTEN_FDNAMES=" + names + " exec \"$0\" \"$@\"",
                                       QIVO_BINARY};
        shell.insert(shell.end(), arguments.begin(), arguments.end());
        return std::make_unique<ChildProcess>("/bin/sh", shell, std::vector<std::string>{}, sockets);
    }

    // Reads the token member at each call, so a test that assigns a new token changes the requests
    // that follow.
    HTTPReply post(const std::string& body, const std::string& extra = {}) const {
        return exchangeOnce(port, postRequest(port, token, body, extra));
    }
    // A tool that fails still has to come back with status 200, the failure being told inside the
    // result. The check is an EXPECT because gtest's ASSERT macros cannot be used in a function
    // that returns a value.
    AgentJSON call(const std::string& tool, const AgentJSON& arguments = AgentJSON(JSONObject{})) const {
        const HTTPReply reply = post(toolCall(1, tool, arguments));
        EXPECT_EQ(reply.status, 200) << reply.body;
        return AgentJSON::decode(reply.body)["result"];
    }
    // curl's view of one request: -i puts the head before the body.
    HTTPReply curl(std::vector<std::string> options, const std::string& path = "/mcp") const {
        // curl gives up after 30 s, before the 40 s allowed for reading its output, so a hanging
        // request ends with curl's own exit code.
        std::vector<std::string> arguments{"-s", "-i", "--http1.1", "--max-time", "30"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back("http://127.0.0.1:" + std::to_string(port) + path);
        ChildProcess client(onPath("curl"), arguments);
        const std::string output = client.readAll(40s);
        // Without --fail, curl exits with 0 for 4xx replies too; another code means that the
        // exchange itself broke.
        EXPECT_EQ(client.wait(), 0) << output;
        return parseReply(output);
    }
    // Works on its own copy of the options, so one list can serve requests with and without a
    // token.
    std::vector<std::string> withToken(std::vector<std::string> options) const {
        options.insert(options.end(), {"-H", "Authorization: Bearer " + token});
        return options;
    }

    // Waits until the helper holds no descriptor besides those it held before; a leak never gets
    // there. A file that a request still reads, or a connection being closed, may be open for a
    // moment in either listing: one of `before` that has closed since is no leak.
    bool holdsNoDescriptorBeyond(const std::map<int, std::string>& before) const {
        // A steady clock keeps the 10 s limit independent of changes to the system time.
        const auto until = std::chrono::steady_clock::now() + 10s;
        std::string beyond = descriptorsBeyond(before);
        while (!beyond.empty() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
            beyond = descriptorsBeyond(before);
        }
        // Comparing with the empty string puts the descriptors that remain into the failure
        // message, which the returned bool could not tell.
        EXPECT_EQ(beyond, "");
        return beyond.empty();
    }

    // "fd=target " for each open descriptor that is not one of before's.
    std::string descriptorsBeyond(const std::map<int, std::string>& before) const {
        std::string beyond;
        for (const auto& [fd, target] : openDescriptors(process->pid())) {
            const auto held = before.find(fd);
            // The target is compared as well as the number, because a closed number is soon used
            // again. With 3=a before, a listing of 3=a and 7=b gives "7=b ", and one of 3=c gives
            // "3=c ".
            if (held == before.end() || held->second != target)
                beyond += std::to_string(fd) + "=" + target + " ";
        }
        return beyond;
    }

    // Ends the helper (when still running) and checks that the token never reached its output.
    std::string finish() {
        process->signal(SIGTERM);
        process->wait(20s);
        // Read only after the wait, so that what the helper writes while stopping is searched too.
        std::string output = process->readAll() + process->readErrors();
        EXPECT_EQ(output.find(token), std::string::npos);
        return output;
    }

    // Open to tests, which send it in altered forms or replace it along with the file. finish
    // searches only for the value held at that moment.
    std::string token;
    std::uint16_t port = 0;
    // The pid behind this is used for signals and for listing descriptors, so it has to be the
    // helper's own and not that of a parent process.
    std::unique_ptr<ChildProcess> process;

  private:
    // Tries to connect every 5 ms for up to 10 s.
    void waitUntilListening() {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            try {
                // The first connection that succeeds is also the one that activates the helper. It
                // is dropped without a request, so the helper starts with a client that says
                // nothing.
                LoopbackConnection probe(port);
                return;
            } catch (const std::system_error&) {
                std::this_thread::sleep_for(5ms);
            }
        }
        // Thrown out of the constructor of HTTPHelper, so the test fails here and not later with a
        // confusing refusal.
        throw std::runtime_error("systemd-socket-activate is not listening");
    }
};

// gtest builds a new fixture for each test, so no library or token file is shared between them.
// The library outlives the helpers, which are local to the test bodies.
class HTTPEndToEnd : public ::testing::Test {
  protected:
    HTTPEndToEnd() { library.allowEverything(); }

    LibraryBuilder library;
};

// Each row is sent by a curl process of its own. Apart from the rows about the token, requests
// carry a valid one, so a refusal comes from the one thing the row changes.
TEST_F(HTTPEndToEnd, EveryCheckOfARequestSeenThroughCurl) {
    HTTPHelper helper(library, HTTPHelper::Start::activated);
    const std::string host = "127.0.0.1:" + std::to_string(helper.port);
    const std::string ping = jsonRPC(1, "ping", AgentJSON(JSONObject{}));
    const std::vector<std::string> json{"-H", "Content-Type: application/json", "-H",
                                        "Accept: application/json, text/event-stream"};
    // --data-binary makes curl send a POST with the body unchanged. The extra options come last.
    const auto posting = [&](std::string body, std::vector<std::string> extra = {}) {
        std::vector<std::string> options = json;
        options.insert(options.end(), {"--data-binary", std::move(body)});
        options.insert(options.end(), extra.begin(), extra.end());
        return options;
    };
    // A Host given with -H replaces the one curl would send. The 63-character row drops the first
    // character of the 64-character token, and the GET row has no body option, which leaves curl
    // at its default method.
    const struct {
        const char* description;
        std::vector<std::string> options;
        std::string path;
        int status;
        std::string body;  // exact, or empty for "any"
    } cases[] = {
        {"ping", helper.withToken(posting(ping)), "/mcp", 200, R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        {"trailing slash", helper.withToken(posting(ping)), "/mcp/", 404, refusal("Unknown path")},
        {"query", helper.withToken(posting(ping)), "/mcp?x=1", 404, refusal("Unknown path")},
        {"localhost",
         helper.withToken(posting(ping, {"-H", "Host: localhost:" + std::to_string(helper.port)})), "/mcp",
         421, refusal("Host not allowed")},
        {"right Origin", helper.withToken(posting(ping, {"-H", "Origin: http://" + host})), "/mcp", 200, ""},
        {"https Origin", helper.withToken(posting(ping, {"-H", "Origin: https://" + host})), "/mcp", 403,
         refusal("Origin not allowed")},
        {"no token", posting(ping), "/mcp", 401, refusal("Invalid local access token")},
        {"lower-case bearer", posting(ping, {"-H", "Authorization: bearer " + helper.token}), "/mcp", 401,
         refusal("Invalid local access token")},
        {"63 characters", posting(ping, {"-H", "Authorization: Bearer " + helper.token.substr(1)}), "/mcp",
         401, refusal("Invalid local access token")},
        {"null id", helper.withToken(posting(R"({"jsonrpc":"2.0","id":null,"method":"ping"})")), "/mcp", 400,
         refusal("Invalid JSON-RPC request")},
        {"with result", helper.withToken(posting(R"({"jsonrpc":"2.0","id":1,"method":"ping","result":{}})")),
         "/mcp", 400, refusal("Invalid JSON-RPC request")},
        {"notification",
         helper.withToken(posting(R"({"jsonrpc":"2.0","method":"notifications/initialized"})")), "/mcp", 202,
         ""},
        {"not JSON reaches the exchange", helper.withToken(posting("{")), "/mcp", 400, ""},
        {"GET", helper.withToken({}), "/mcp", 405, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        const HTTPReply reply = helper.curl(c.options, c.path);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (!c.body.empty()) {
            EXPECT_EQ(reply.body, c.body);
        }
        // Checked for successes and refusals alike: a connection carries one request.
        EXPECT_EQ(reply.header("connection"), "close");
        if (c.status == 401) {
            EXPECT_EQ(reply.header("www-authenticate"), "Bearer");
        }
    }

    // A full initialize handshake, of which the capabilities and the server's name and version are
    // compared as text. A new version number has to be entered here as well.
    const AgentJSON initialized = AgentJSON::decode(
        helper
            .curl(helper.withToken(posting(
                jsonRPC(0, "initialize",
                        AgentJSON::object(
                            {{"protocolVersion", "2025-11-25"},
                             {"capabilities", AgentJSON(JSONObject{})},
                             {"clientInfo", AgentJSON::object({{"name", "curl"}, {"version", "1"}})}})))))
            .body);
    EXPECT_EQ(initialized["result"]["capabilities"].text(), R"({"tools":{"listChanged":false}})");
    EXPECT_EQ(initialized["result"]["serverInfo"].text(), R"({"name":"qivo","version":"1.3.0"})");

    // 2,000,000 bytes of body pass; one more is refused, whether curl waits for 100-continue or not.
    const auto padded = [&](std::size_t size) {
        std::string body = R"({"jsonrpc":"2.0","id":5,"method":"ping","params":{"pad":")";
        const std::string end = R"("}})";
        body.append(size - body.size() - end.size(), 'p');
        return body + end;
    };
    const fs::path fits = library.path() / "fits.json";
    const fs::path over = library.path() / "over.json";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before curl opens it.
    std::ofstream(fits) << padded(2'000'000);
    std::ofstream(over) << padded(2'000'001);
    // The body goes through a file because Linux limits a single command-line argument to far less
    // than 2 MB.
    const auto bodyFrom = [&](const fs::path& file, std::vector<std::string> extra = {}) {
        std::vector<std::string> options = helper.withToken(json);
        options.insert(options.end(), {"--data-binary", "@" + file.string()});
        options.insert(options.end(), extra.begin(), extra.end());
        return options;
    };
    EXPECT_EQ(helper.curl(bodyFrom(fits)).body, R"({"id":5,"jsonrpc":"2.0","result":{}})");
    // A header given as "Expect:" without a value is removed by curl, so the second round sends
    // the body without asking first.
    for (const auto& expect : {std::vector<std::string>{}, std::vector<std::string>{"-H", "Expect:"}}) {
        const HTTPReply reply = helper.curl(bodyFrom(over, expect));
        EXPECT_EQ(reply.status, 413);
        EXPECT_EQ(reply.body, refusal("Request body too large"));
    }
    helper.finish();
}

// One helper answers both from the library and through the peer, whose script holds the only
// answer that qivo_list_summary_models can give here.
TEST_F(HTTPEndToEnd, LocalReadsAndForwardedCallsOverHTTP) {
    const fs::path script = library.path() / "script.json";
    std::ofstream(script) << R"({"qivo_list_summary_models":{"result":{"models":["m"]}}})";
    BridgePeer app(library, {"--script", script.string()});
    HTTPHelper helper(library, HTTPHelper::Start::activated);
    const AgentJSON listed =
        AgentJSON::decode(helper.post(jsonRPC(2, "tools/list", AgentJSON(JSONObject{}))).body);
    // The exact number of tools offered; adding or removing a tool changes it.
    EXPECT_EQ(listed["result"]["tools"].array()->size(), 37u);
    const AgentJSON status = helper.call("qivo_get_status");
    EXPECT_EQ(status["isError"], AgentJSON(false)) << status.text();
    const AgentJSON models = helper.call("qivo_list_summary_models");
    EXPECT_EQ(models["structuredContent"].text(), R"({"models":["m"]})");
    // An unknown name is no protocol error: call still expects status 200, and the code sits in
    // the structured content.
    const AgentJSON unknown = helper.call("qivo_no_such_tool");
    EXPECT_EQ(unknown["structuredContent"]["error"]["code"], AgentJSON("unknown_tool"));
    helper.finish();
}

TEST_F(HTTPEndToEnd, TheIdleExitComesWithAndWithoutTraffic) {
    // No request is sent at all, so the exit has to come from the time since the start. The 20 s
    // are only an upper limit for the wait.
    HTTPHelper idle(library, HTTPHelper::Start::atOnce, {"--http-idle-seconds", "1"});
    EXPECT_EQ(idle.process->wait(20s), 0);

    HTTPHelper busy(library, HTTPHelper::Start::atOnce, {"--http-idle-seconds", "1"});
    // Three separate connections, after which the idle time has to run out just as it does without
    // them.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(busy.post(jsonRPC(i, "ping", AgentJSON(JSONObject{}))).status, 200);
    EXPECT_EQ(busy.process->wait(20s), 0);
    // By now the process has ended by itself; an idle exit leaves nothing on either output.
    EXPECT_EQ(busy.finish(), "");
}

TEST_F(HTTPEndToEnd, ARequestLongerThanTheIdleTimeKeepsTheHelperListening) {
    const fs::path script = library.path() / "script.json";
    // The peer holds its answer back for 4 s, four times the idle time set below, so an idle timer
    // that ignored running requests would end the helper in between.
    std::ofstream(script) << R"({"qivo_list_summary_models":{"result":{"slow":true},"delay_ms":4000}})";
    BridgePeer app(library, {"--script", script.string()});
    HTTPHelper helper(library, HTTPHelper::Start::atOnce, {"--http-idle-seconds", "1"});
    LoopbackConnection slow(helper.port);
    // Sent without reading the reply, which leaves the request open while the test goes on.
    slow.send(postRequest(helper.port, helper.token, toolCall(9, "qivo_list_summary_models")));
    // Twice the idle time into the slow call, a new client is still accepted and served.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(helper.call("qivo_get_status")["isError"], AgentJSON(false));
    const std::optional<HTTPReply> reply = slow.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(AgentJSON::decode(reply->body)["result"]["structuredContent"].text(), R"({"slow":true})");
    // Once the slow request is answered the idle exit has to work again, with code 0 and no
    // signal.
    EXPECT_EQ(helper.process->wait(20s), 0);
    helper.finish();
}

TEST_F(HTTPEndToEnd, AStopSignalEndsServingOnceTheRequestsInProgressAreAnswered) {
    const fs::path script = library.path() / "script.json";
    // The delay of 1.5 s has to outlast the status call below, so that the signal arrives while
    // this request is still waiting.
    std::ofstream(script) << R"({"qivo_list_summary_models":{"result":{"slow":true},"delay_ms":1500}})";
    BridgePeer app(library, {"--script", script.string()});
    HTTPHelper helper(library, HTTPHelper::Start::atOnce);
    LoopbackConnection slow(helper.port);
    slow.send(postRequest(helper.port, helper.token, toolCall(9, "qivo_list_summary_models")));
    // A later connection answered means the slow one was accepted before it, and an accepted
    // connection is served to its end.
    ASSERT_EQ(helper.call("qivo_get_status")["isError"], AgentJSON(false));
    // From here the helper has to finish the open request, stop listening and exit with 0, which
    // the next checks follow in that order.
    helper.process->signal(SIGTERM);
    const std::optional<HTTPReply> reply = slow.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(AgentJSON::decode(reply->body)["result"]["structuredContent"].text(), R"({"slow":true})");
    EXPECT_EQ(helper.process->wait(20s), 0);
    // The helper held the last descriptor of the listening socket, so with its end the port
    // refuses connections.
    EXPECT_THROW(LoopbackConnection(helper.port), std::system_error);
    helper.finish();
}

// The helper has to refuse at start-up, with exit code 1 and one exact line on standard error.
TEST_F(HTTPEndToEnd, SocketsThatAreNotOneLoopbackListenerAreRefused) {
    // The port stays 0, so the system picks a free one and the sockets do not collide.
    // Close-on-exec keeps them out of child processes they are not handed to.
    const auto boundTo = [](in_addr_t address, int type = SOCK_STREAM, bool listening = true) {
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(address);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
        if (listening) ::listen(fd, 16);
        return fd;
    };
    const int first = boundTo(INADDR_LOOPBACK);
    const int second = boundTo(INADDR_LOOPBACK);
    const int everywhere = boundTo(INADDR_ANY);
    const int datagrams = boundTo(INADDR_LOOPBACK, SOCK_DGRAM, false);
    const int bound = boundTo(INADDR_LOOPBACK, SOCK_STREAM, false);
    const std::vector<std::string> arguments{"--app-support",     library.support().string(),
                                             "--launchd-socket",  socketName,
                                             "--http-token-file", (library.path() / "t").string()};
    // Each row breaks one condition: number, address, name, type or listening state. The messages
    // begin with the system's text for an error number, such as EADDRNOTAVAIL for "Cannot assign
    // requested address".
    const struct {
        const char* description;
        std::vector<int> sockets;
        std::string names;
        const char* message;
    } cases[] = {
        {"two sockets of the name",
         {first, second},
         "qivo-mcp:qivo-mcp",
         "Cannot assign requested address: 2 sockets named \"qivo-mcp\" were passed; pass exactly one"},
        {"bound to 0.0.0.0",
         {everywhere},
         "qivo-mcp",
         "Cannot assign requested address: the socket named \"qivo-mcp\" must be bound to 127.0.0.1 "
         "(ListenStream=127.0.0.1:PORT), not 0.0.0.0"},
        {"no socket of the name",
         {first, second},
         "other:more",
         "No such file or directory: no socket named \"qivo-mcp\" was passed (passed: \"other\", \"more\"); "
         "give --launchd-socket one of these names or set FileDescriptorName=qivo-mcp in the socket unit"},
        {"a datagram socket",
         {datagrams},
         "qivo-mcp",
         "Protocol wrong type for socket: the socket named \"qivo-mcp\" must be a TCP stream socket "
         "(ListenStream=127.0.0.1:PORT)"},
        {"bound but not listening",
         {bound},
         "qivo-mcp",
         "Invalid argument: the socket named \"qivo-mcp\" is not listening; pass a listening socket "
         "(ListenStream=)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // The test keeps its own copies open across the rows, because first and second are handed
        // over twice.
        const auto process = HTTPHelper::handOver(c.sockets, c.names, arguments);
        EXPECT_EQ(process->wait(20s), 1);
        EXPECT_EQ(process->readErrors(), std::string("qivo-mcp: ") + c.message + "\n");
    }
    // Started directly, without the shell that sets the LISTEN_ variables, so there is no socket
    // to find.
    ChildProcess unactivated(QIVO_BINARY, arguments);
    EXPECT_EQ(unactivated.wait(20s), 1);
    EXPECT_EQ(unactivated.readErrors(),
              "qivo-mcp: No such process: no socket was passed; start qivo-mcp through its socket unit "
              "(qivo-mcp.socket) or with systemd-socket-activate\n");

    // systemd-socket-activate with two listeners of the name.
    const LoopbackListener a = listenOnLoopback();
    // Opened while the first is still open, so the two ports are sure to differ; both are closed
    // before systemd-socket-activate binds them.
    const LoopbackListener b = listenOnLoopback();
    ::close(a.fd);
    ::close(b.fd);
    // A single --fdname applies to both -l sockets, which gives two sockets of the same name.
    std::vector<std::string> activated{"-l",
                                       "127.0.0.1:" + std::to_string(a.port),
                                       "-l",
                                       "127.0.0.1:" + std::to_string(b.port),
                                       "--fdname=qivo-mcp",
                                       QIVO_BINARY};
    activated.insert(activated.end(), arguments.begin(), arguments.end());
    ChildProcess twice(onPath("systemd-socket-activate"), activated);
    // At most 2000 tries 5 ms apart, about 10 s. One connection to either port is enough to start
    // the helper.
    for (int attempt = 0; attempt < 2000; ++attempt) {
        try {
            LoopbackConnection trigger(a.port);
            break;
        } catch (const std::system_error&) {
            std::this_thread::sleep_for(5ms);
        }
    }
    EXPECT_EQ(twice.wait(20s), 1);
    // Searched for and not compared whole, because systemd-socket-activate writes lines of its own
    // to the same standard error.
    EXPECT_NE(twice.readErrors().find("qivo-mcp: Cannot assign requested address: 2 sockets named"),
              std::string::npos);
    for (const int fd : {first, second, everywhere, datagrams, bound}) ::close(fd);
}

TEST_F(HTTPEndToEnd, ManyRequestsAtOnceLoseNothingAndLeakNoDescriptor) {
    HTTPHelper helper(library, HTTPHelper::Start::activated);
    // An answered request proves that the helper has replaced systemd-socket-activate under this
    // pid. Listing earlier could record the descriptors of the wrong program.
    ASSERT_EQ(helper.post(toolCall(0, "qivo_list_projects")).status, 200);
    const std::map<int, std::string> before = openDescriptors(helper.process->pid());
    constexpr int total = 10'000;
    constexpr int connections = 64;
    // Shared by the 64 threads: each fetches the next id until it draws one of 10,000 or more. So
    // each id from 0 to 9,999 is sent once, and the counter ends at 10,064.
    std::atomic<int> next = 0;
    std::atomic<int> answered = 0;
    std::vector<std::string> faults;
    std::mutex faultsMutex;
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; ++c) {
        clients.emplace_back([&] {
            for (int id = next++; id < total; id = next++) {
                try {
                    const HTTPReply reply = exchangeOnce(
                        helper.port,
                        postRequest(helper.port, helper.token, toolCall(id, "qivo_list_projects")));
                    const AgentJSON message = AgentJSON::decode(reply.body);
                    // The id has to match too, so an answer meant for another request counts as a
                    // fault.
                    if (reply.status == 200 && message["id"] == AgentJSON(id) &&
                        message["result"]["isError"] == AgentJSON(false)) {
                        ++answered;
                        continue;
                    }
                    std::lock_guard lock(faultsMutex);
                    faults.push_back(std::to_string(reply.status) + " " + reply.body.substr(0, 200));
                } catch (const std::exception& error) {
                    // Caught within the thread, since an exception leaving a thread function would
                    // terminate the whole test program.
                    std::lock_guard lock(faultsMutex);
                    faults.push_back(error.what());
                }
            }
        });
    }
    // After the joins, answered and faults can be read without the mutex.
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(answered, total);
    // gtest evaluates the streamed part only on failure, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
    EXPECT_TRUE(helper.holdsNoDescriptorBeyond(before));
    helper.finish();
}

TEST_F(HTTPEndToEnd, HostileClientsAreClosedWhileOthersAreServed) {
    HTTPHelper helper(library, HTTPHelper::Start::atOnce);
    ASSERT_EQ(helper.post(jsonRPC(0, "ping", AgentJSON(JSONObject{}))).status, 200);
    // Taken before the hostile connections are opened, so each of them that the helper fails to
    // close shows up at the end.
    const std::map<int, std::string> before = openDescriptors(helper.process->pid());

    std::vector<std::unique_ptr<LoopbackConnection>> silent;
    // Connected and then left without a byte sent. They stay open on this side through all that
    // follows, so only the helper can end them.
    for (int i = 0; i < 500; ++i) silent.push_back(std::make_unique<LoopbackConnection>(helper.port));
    // One that never reads a large answer (tools/list, many times over the small receive buffer).
    LoopbackConnection neverReads(helper.port, 2048);
    neverReads.send(
        postRequest(helper.port, helper.token, jsonRPC(1, "tools/list", AgentJSON(JSONObject{}))));
    // One that sends its request a byte at a time.
    const std::string request = postRequest(helper.port, helper.token, toolCall(2, "qivo_get_status"));
    LoopbackConnection trickle(helper.port);
    for (const char byte : request) trickle.send(std::string_view(&byte, 1));
    const std::optional<HTTPReply> trickled = trickle.readReply();
    // ASSERT, because the optional is dereferenced next.
    ASSERT_TRUE(trickled);
    EXPECT_EQ(trickled->status, 200);

    // A trailer field too large for any head, without Host or token: refused by its head alone, and
    // the helper goes on.
    const HTTPReply trailer =
        exchangeOnce(helper.port, "POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " +
                                      std::string(70'000, 'a') + "\r\n\r\n");
    // The status of a refused Host, as in the localhost row of the curl test, not one about size.
    EXPECT_EQ(trailer.status, 421);

    // Meanwhile others are served, including one whose token file was replaced in between.
    EXPECT_EQ(helper.post(jsonRPC(3, "ping", AgentJSON(JSONObject{}))).status, 200);
    const fs::path tokenFile = MCPHTTPToken::url(library.support(), "test-client");
    const std::string previous = helper.token;
    fs::remove(tokenFile);
    // With the old file gone, prepare makes a new token. Assigning it here lets the later posts
    // use it.
    helper.token = MCPHTTPToken::prepare(tokenFile);
    // The old token fails at once without a restart, so the helper goes by the file as it is now.
    // The token is judged before the body, as "{}" would otherwise give 400.
    EXPECT_EQ(exchangeOnce(helper.port, postRequest(helper.port, previous, "{}")).status, 401);
    EXPECT_EQ(helper.post(jsonRPC(4, "ping", AgentJSON(JSONObject{}))).status, 200);

    for (auto& connection : silent) {
        EXPECT_TRUE(connection->closedWithin(30s));
        // Closed without a byte, so not even an error reply is sent to a client that sent nothing.
        EXPECT_EQ(connection->readAll(), "");
    }
    EXPECT_TRUE(neverReads.closedWithin(30s));
    EXPECT_TRUE(helper.holdsNoDescriptorBeyond(before));
    const std::string output = helper.finish();
    // finish looks only for the new token, so the replaced one is searched for here.
    EXPECT_EQ(output.find(previous), std::string::npos);
}

TEST_F(HTTPEndToEnd, TheTokenProgramPrintsThePathAndNeverTheToken) {
    ChildProcess first(QIVO_MCP_TOKEN, {"--app-support", library.support().string(), "desk-1"});
    // The path is compared whole, with its newline, so a token printed alongside it would fail the
    // test.
    const std::string path = first.readAll();
    EXPECT_EQ(first.wait(), 0);
    const fs::path file = MCPHTTPToken::url(library.support(), "desk-1");
    EXPECT_EQ(path, file.string() + "\n");
    const std::string token = MCPHTTPToken::load(file);
    // A second run for the same identity has to print the same path, write nothing to standard
    // error and leave the existing token in place.
    ChildProcess again(QIVO_MCP_TOKEN, {"--app-support", library.support().string(), "desk-1"});
    EXPECT_EQ(again.readAll() + again.readErrors(), path);
    EXPECT_EQ(MCPHTTPToken::load(file), token);

    // An underscore is not accepted in an identity, while the hyphen in desk-1 is.
    ChildProcess invalid(QIVO_MCP_TOKEN, {"--app-support", library.support().string(), "desk_1"});
    EXPECT_EQ(invalid.wait(), 1);
    EXPECT_EQ(invalid.readErrors(), "qivo-mcp-token: Invalid HTTP token identity\n");
}

}  // namespace
}  // namespace qivo::test
