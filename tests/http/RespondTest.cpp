// The checks of one complete request, in their order, and what reaches the exchange: no sockets.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/LoopbackHTTP.h"
#include "fixtures/TempDir.h"
#include "http/LocalMCPHTTPServer.h"

namespace qivo::http {
namespace {

namespace fs = std::filesystem;

// Drives the server's request checks by direct calls and compares either the refusal body or what
// a recording exchange was handed. The fixture puts a token file in a temporary folder, builds
// servers that read it by path, and makes a POST that passes, which the tests then spoil one step
// at a time. Most tests go through respond(), which runs the checks and then the exchange. admit()
// is given the head alone and yields a refusal or nothing, and isAuthorized() answers for the
// token only. Since servers hold a path, a test can change the file between calls on the same
// server.
constexpr std::uint16_t port = 4242;
// 64 characters: the rows with 63 and 65 characters miss this length by one on either side.
const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Built from token at start-up, so it has to stay below it: globals of one file are initialised in
// the order they are defined.
const std::string bearer = "Bearer " + token;
// Repeats the number in port, as do the Origin rows below; changing one means changing all of
// them.
const std::string host = "127.0.0.1:4242";
const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// The body is compared byte for byte, so key order and spacing count. The message goes in
// unescaped and must hold no quote or backslash. The id is null even when the request had one, as
// ping does with 1.
std::string refusal(const char* message) {
    return std::string(R"({"error":{"code":-32600,"message":"Invalid Request: )") + message +
           R"("},"id":null,"jsonrpc":"2.0"})";
}

// GoogleTest builds a new fixture for each test, so every test starts with its own folder and an
// empty record.
class RespondTest : public ::testing::Test {
  protected:
    RespondTest() { dir.write("token", token); }

    // The exchange answers 200 "exchanged" and keeps what it was given.
    LocalMCPHTTPServer server() {
        // The exchange captures the fixture by pointer, so a server must not outlive it; the
        // servers here are locals of the test bodies.
        return LocalMCPHTTPServer(port, dir / "token", [this](const HTTPExchangeRequest& request) {
            received.push_back(request);
            return HTTPExchangeResponse{200, {{"Content-Type", "application/json"}}, "exchanged"};
        });
    }

    // Extra headers go after Host and Authorization and replace neither, so passing one of those
    // names again makes a duplicate.
    static HTTPRequestHead post(HTTPHeaders extra = {}) {
        HTTPRequestHead head{"POST", "/mcp", {{"Host", host}, {"Authorization", bearer}}};
        head.headers.insert(head.headers.end(), extra.begin(), extra.end());
        return head;
    }

    test::TempDir dir;
    std::vector<HTTPExchangeRequest> received;
};

// Rows with two faults pin the order: a wrong path without Host gives 404, not 421, and a bad
// Origin without a token gives 403, not 401.
TEST_F(RespondTest, ChecksPathHostOriginTokenAndEnvelopeInOrder) {
    // Takes the head by value, so good stays intact for later rows. Names are compared with case:
    // "Host" would leave a "host" header in place.
    const auto without = [](HTTPRequestHead head, std::string_view name) {
        std::erase_if(head.headers, [&](const auto& header) { return header.first == name; });
        return head;
    };
    // Appends even if the name is there already; "host" added to good gives two Host headers,
    // which is refused although both values are right.
    const auto with = [](HTTPRequestHead head, std::string name, std::string value) {
        head.headers.emplace_back(std::move(name), std::move(value));
        return head;
    };
    const auto at = [](HTTPRequestHead head, std::string target) {
        head.target = std::move(target);
        return head;
    };
    // Removing first keeps the header single, so the row tests the value and not a duplicate. The
    // header moves to the end of the list.
    const auto replacing = [&](HTTPRequestHead head, std::string_view name, std::string value) {
        return with(without(std::move(head), name), std::string(name), std::move(value));
    };
    const HTTPRequestHead good = post();
    const struct {
        const char* description;
        HTTPRequestHead head;
        std::string body;
        int status;  // 200: reached the exchange
        const char* message;
    } cases[] = {
        {"all checks pass", good, ping, 200, ""},
        {"trailing slash", at(good, "/mcp/"), ping, 404, "Unknown path"},
        {"query", at(good, "/mcp?x=1"), ping, 404, "Unknown path"},
        {"root", at(good, "/"), ping, 404, "Unknown path"},
        {"other case", at(good, "/MCP"), ping, 404, "Unknown path"},
        {"absolute form", at(good, "http://127.0.0.1:4242/mcp"), ping, 404, "Unknown path"},
        {"path before host", at(without(good, "Host"), "/x"), ping, 404, "Unknown path"},
        {"no Host", without(good, "Host"), ping, 421, "Host not allowed"},
        {"localhost", replacing(good, "Host", "localhost:4242"), ping, 421, "Host not allowed"},
        {"another port", replacing(good, "Host", "127.0.0.1:4243"), ping, 421, "Host not allowed"},
        {"no port", replacing(good, "Host", "127.0.0.1"), ping, 421, "Host not allowed"},
        {"two right Hosts", with(good, "host", host), ping, 421, "Host not allowed"},
        {"host before origin", with(replacing(good, "Host", "x"), "Origin", "x"), ping, 421,
         "Host not allowed"},
        {"right Origin", with(good, "Origin", "http://127.0.0.1:4242"), ping, 200, ""},
        {"https Origin", with(good, "Origin", "https://127.0.0.1:4242"), ping, 403, "Origin not allowed"},
        {"localhost Origin", with(good, "Origin", "http://localhost:4242"), ping, 403, "Origin not allowed"},
        {"Origin of another port", with(good, "Origin", "http://127.0.0.1:4243"), ping, 403,
         "Origin not allowed"},
        {"Origin null", with(good, "Origin", "null"), ping, 403, "Origin not allowed"},
        {"two right Origins",
         with(with(good, "Origin", "http://127.0.0.1:4242"), "origin", "http://127.0.0.1:4242"), ping, 403,
         "Origin not allowed"},
        {"origin before token", with(without(good, "Authorization"), "Origin", "x"), ping, 403,
         "Origin not allowed"},
        {"no Authorization", without(good, "Authorization"), ping, 401, "Invalid local access token"},
        {"lower-case bearer", replacing(good, "Authorization", "bearer " + token), ping, 401,
         "Invalid local access token"},
        {"two spaces", replacing(good, "Authorization", "Bearer  " + token), ping, 401,
         "Invalid local access token"},
        {"63 characters", replacing(good, "Authorization", bearer.substr(0, bearer.size() - 1)), ping, 401,
         "Invalid local access token"},
        {"65 characters", replacing(good, "Authorization", bearer + "0"), ping, 401,
         "Invalid local access token"},
        {"another token", replacing(good, "Authorization", "Bearer " + std::string(64, 'a')), ping, 401,
         "Invalid local access token"},
        {"two right Authorizations", with(good, "Authorization", bearer), ping, 401,
         "Invalid local access token"},
        {"token before envelope", without(good, "Authorization"),
         R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 401, "Invalid local access token"},
        {"null id", good, R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 400, "Invalid JSON-RPC request"},
        {"with result", good, R"({"jsonrpc":"2.0","id":1,"method":"ping","result":{}})", 400,
         "Invalid JSON-RPC request"},
        {"with error", good, R"({"jsonrpc":"2.0","id":1,"method":"ping","error":{}})", 400,
         "Invalid JSON-RPC request"},
        {"version 1.0", good, R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 400, "Invalid JSON-RPC request"},
        {"no version", good, R"({"id":1,"method":"ping"})", 400, "Invalid JSON-RPC request"},
        {"fractional id", good, R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", 400,
         "Invalid JSON-RPC request"},
        {"object id", good, R"({"jsonrpc":"2.0","id":{},"method":"ping"})", 400, "Invalid JSON-RPC request"},
        {"any params", good, R"({"jsonrpc":"2.0","id":"a","method":"x","params":[1]})", 200, ""},
        {"notification", good, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 200, ""},
        {"not JSON", good, "{", 200, ""},
        {"an array", good, R"([{"jsonrpc":"2.0","id":null,"method":"ping"}])", 200, ""},
        {"method not a string", good, R"({"jsonrpc":"2.0","id":null,"method":1})", 200, ""},
        {"a response", good, R"({"jsonrpc":"2.0","id":null,"result":{}})", 200, ""},
        {"only POST is checked",
         [&] {
             // The same null id gets 400 in a POST; as a GET it reaches the exchange.
             HTTPRequestHead head = good;
             head.method = "GET";
             return head;
         }(),
         R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 200, ""},
    };
    const LocalMCPHTTPServer tested = server();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // One server and one record serve all rows, so without this the counts below would include
        // earlier rows.
        received.clear();
        const HTTPExchangeResponse response = tested.respond(c.head, c.body);
        EXPECT_EQ(response.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(response.body, "exchanged");
            EXPECT_EQ(received.size(), 1u);
            continue;
        }
        // A refusal has to come before the exchange is called, not merely replace its answer.
        EXPECT_TRUE(received.empty());
        EXPECT_EQ(response.body, refusal(c.message));
        EXPECT_EQ(response.header("Content-Type"), "application/json");
        // An absent header reads as nullopt, so this also proves that 403, 404, 421 and 400 carry
        // no challenge.
        EXPECT_EQ(response.header("WWW-Authenticate"),
                  c.status == 401 ? std::optional<std::string_view>("Bearer") : std::nullopt);
    }
}

// Repeated names are joined at the place of the first, whatever their case: "a" from X-Trace and
// "b, c" from x-trace become "a, b, c", ahead of mcp-protocol-version. Authorization is dropped.
TEST_F(RespondTest, TheExchangeGetsLowerCaseJoinedHeadersWithoutTheToken) {
    const LocalMCPHTTPServer tested = server();
    HTTPRequestHead head = post({{"Content-Type", "application/json"},
                                 {"X-Trace", "a"},
                                 {"MCP-Protocol-Version", "2025-06-18"},
                                 {"x-trace", "b, c"}});
    head.method = "DELETE";
    tested.respond(head, "body bytes");
    // Stops the test here if nothing was recorded, as front() on an empty vector is undefined.
    ASSERT_EQ(received.size(), 1u);
    const HTTPExchangeRequest& request = received.front();
    EXPECT_EQ(request.method, "DELETE");
    EXPECT_EQ(request.target, "/mcp");
    EXPECT_EQ(request.body, "body bytes");
    const HTTPHeaders expected{{"host", host},
                               {"content-type", "application/json"},
                               {"x-trace", "a, b, c"},
                               {"mcp-protocol-version", "2025-06-18"}};
    EXPECT_EQ(request.headers, expected);
}

// What the exchange throws becomes a 500 answer instead of leaving respond(), and the exception's
// own text does not show in the body.
TEST_F(RespondTest, AFailingExchangeIsAnInternalError) {
    const LocalMCPHTTPServer tested(
        port, dir / "token",
        [](const HTTPExchangeRequest&) -> HTTPExchangeResponse { throw std::runtime_error("no response"); });
    const HTTPExchangeResponse response = tested.respond(post(), ping);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body,
              R"({"error":{"code":-32603,"message":"Internal error: MCP could not handle the request"},)"
              R"("id":null,"jsonrpc":"2.0"})");
    EXPECT_EQ(response.header("Content-Type"), "application/json");
}

TEST_F(RespondTest, TheTokenFileIsReadForEveryRequest) {
    const LocalMCPHTTPServer tested = server();
    EXPECT_TRUE(tested.isAuthorized(post().headers));
    // The content is still right, but a file that group and others can read is refused.
    fs::permissions(dir / "token", fs::perms(0644));
    EXPECT_FALSE(tested.isAuthorized(post().headers));
    const std::string next(64, 'b');
    // Written beside the old file and renamed over it, so the path changes in one step and the new
    // file does not inherit the 0644 set above.
    dir.write("token.new", next);
    fs::rename(dir / "token.new", dir / "token");
    // The same server now refuses the old token and accepts the new one, so neither is remembered
    // from an earlier call.
    EXPECT_FALSE(tested.isAuthorized(post().headers));
    EXPECT_TRUE(tested.isAuthorized({{"Authorization", "Bearer " + next}}));
    fs::remove(dir / "token");
    EXPECT_FALSE(tested.isAuthorized({{"Authorization", "Bearer " + next}}));
}

// Out of descriptors until destroyed: the soft limit is lowered to just above the highest open one and
// the rest are filled.
class DescriptorsExhausted {
  public:
    // With 9 as the highest open descriptor the soft limit becomes 17, which allows numbers up to
    // 16. dup() takes the lowest free number, so gaps are filled too, until it fails with -1.
    // Descriptor 0 must be open, or nothing would be filled.
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int highest = test::openDescriptors(::getpid()).rbegin()->first;
        // Copied to keep the hard limit as it was; the destructor can then raise the soft limit
        // again without privileges.
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest + 8);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) held_.push_back(fd);
    }
    // A copy would close the same descriptors a second time.
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;
    ~DescriptorsExhausted() {
        for (const int fd : held_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

  private:
    rlimit saved_{};
    std::vector<int> held_;
};

// A missing token file counts as a failed login, 401; one that cannot be read for another reason
// gives 503 with Retry-After, so a client need not discard a good token.
TEST_F(RespondTest, ATokenFileThatCannotBeReadIsNoWrongToken) {
    const std::string retry =
        R"({"error":{"code":-32603,"message":"Internal error: The local access token could not be read; )"
        R"(retry shortly"},"id":null,"jsonrpc":"2.0"})";
    // A folder on the way that is a link to itself cannot be resolved (ELOOP): neither absent nor bad.
    fs::create_directory_symlink("loop", dir / "loop");
    // The second path goes through a regular file (ENOTDIR) and is treated like an absent one.
    const struct {
        const char* description;
        fs::path tokenFile;
        int status;
    } cases[] = {
        {"absent", dir / "missing", 401},
        {"below a file", dir / "token" / "token", 401},
        {"unresolvable", dir / "loop" / "token", 503},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // This exchange records nothing, so the final check on received concerns only the server
        // built after the loop.
        const LocalMCPHTTPServer tested(port, c.tokenFile, [](const HTTPExchangeRequest&) {
            return HTTPExchangeResponse{200, {}, "exchanged"};
        });
        const HTTPExchangeResponse response = tested.respond(post(), ping);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.header("Retry-After"),
                  c.status == 503 ? std::optional<std::string_view>("1") : std::nullopt);
        if (c.status == 503) {
            EXPECT_EQ(response.body, retry);
        }
    }

    const LocalMCPHTTPServer tested = server();
    // Declared outside the block so the answer outlives the shortage and is examined once
    // descriptors are free again.
    std::optional<HTTPExchangeResponse> response;
    {
        DescriptorsExhausted exhausted;
        // The head carries the right token, so the refusal can come only from failing to read the
        // file.
        response = tested.admit(post());
    }
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 503);
    EXPECT_EQ(response->body, retry);
    EXPECT_EQ(response->header("Retry-After"), "1");
    // With descriptors again, the same token passes.
    EXPECT_FALSE(tested.admit(post()).has_value());
    // admit() stops short of the exchange even when it lets the request pass.
    EXPECT_TRUE(received.empty());
}

}  // namespace
}  // namespace qivo::http
