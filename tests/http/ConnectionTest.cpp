// Connections, deadlines, the body limit and the idle exit of the server, served in this process on a
// socket of the test's own with small limits and a scripted exchange.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/LoopbackHTTP.h"
#include "fixtures/TempDir.h"
#include "http/LocalMCPHTTPServer.h"

namespace qivo::http {
namespace {

using namespace std::chrono_literals;
using test::LoopbackConnection;

const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

HTTPLimits smallLimits() {
    HTTPLimits limits;
    limits.bodyBytes = 1000;
    limits.requestTime = 300ms;
    limits.writeTime = 300ms;
    return limits;
}

// serve on a fresh loopback socket until its idle exit; the destructor waits for that exit.
class Served {
  public:
    Served(LocalMCPHTTPServer::Exchange exchange, std::chrono::milliseconds idle,
           HTTPLimits limits = smallLimits()) {
        dir_.write("token", token);
        const test::LoopbackListener listener = test::listenOnLoopback();
        port = listener.port;
        server_ = std::make_unique<LocalMCPHTTPServer>(port, dir_ / "token", std::move(exchange));
        done_ = std::async(std::launch::async,
                           [this, fd = listener.fd, idle, limits] { server_->serve(fd, idle, limits); });
    }
    ~Served() { done_.wait(); }

    bool endsWithin(std::chrono::milliseconds deadline) {
        return done_.wait_for(deadline) == std::future_status::ready;
    }
    std::string post(std::string_view body, std::string_view extra = {}) const {
        return test::postRequest(port, token, body, extra);
    }

    std::uint16_t port = 0;

  private:
    test::TempDir dir_;
    std::unique_ptr<LocalMCPHTTPServer> server_;
    std::future<void> done_;
};

// Answers 200 with the request's body and keeps every body it saw.
struct Echo {
    LocalMCPHTTPServer::Exchange exchange() {
        return [this](const HTTPExchangeRequest& request) {
            std::lock_guard lock(mutex);
            bodies.push_back(request.body);
            return HTTPExchangeResponse{200, {{"Content-Type", "application/json"}}, request.body};
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return bodies.size();
    }

    std::mutex mutex;
    std::vector<std::string> bodies;
};

TEST(HTTPConnection, EndsAfterTheIdleTimeWithoutAnyConnection) {
    Echo echo;
    Served served(echo.exchange(), 50ms);
    EXPECT_TRUE(served.endsWithin(10s));
}

TEST(HTTPConnection, ARequestLongerThanTheIdleTimeKeepsTheServerListening) {
    Echo echo;
    std::promise<void> secondServed;
    std::shared_future<void> second = secondServed.get_future().share();
    std::atomic<bool> first = true;
    Served served(
        [&](const HTTPExchangeRequest& request) {
            if (first.exchange(false)) {
                // Well past the idle time, while this request is still being served.
                std::this_thread::sleep_for(300ms);
                second.wait();
            }
            return HTTPExchangeResponse{200, {}, request.body};
        },
        100ms);
    LoopbackConnection slow(served.port);
    slow.send(served.post("slow"));
    std::this_thread::sleep_for(400ms);
    // A new connection now is still accepted and served.
    EXPECT_EQ(test::exchangeOnce(served.port, served.post("quick")).body, "quick");
    secondServed.set_value();
    const auto reply = slow.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "slow");
    EXPECT_TRUE(served.endsWithin(10s));
}

TEST(HTTPConnection, SilentConnectionsAreClosedAtTheDeadlineWhileOthersAreServed) {
    Echo echo;
    Served served(echo.exchange(), 50ms);
    std::vector<std::unique_ptr<LoopbackConnection>> silent;
    for (int i = 0; i < 50; ++i) silent.push_back(std::make_unique<LoopbackConnection>(served.port));
    // A head without its body is as silent as nothing at all.
    silent.front()->send(served.post("12345").substr(0, 60));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(test::exchangeOnce(served.port, served.post("served")).body, "served");
    for (auto& connection : silent) {
        EXPECT_TRUE(connection->closedWithin(10s));
        EXPECT_EQ(connection->readAll(), "");
    }
    EXPECT_EQ(echo.count(), 5u);
}

TEST(HTTPConnection, BodiesUpToTheLimitPassAndOneByteMoreIsRefusedAtOnce) {
    Echo echo;
    Served served(echo.exchange(), 50ms);
    const std::string full(1000, 'x');
    EXPECT_EQ(test::exchangeOnce(served.port, served.post(full)).body, full);

    // Declared too large: refused after the head, and the answer survives the unread body.
    const test::HTTPReply declared = test::exchangeOnce(served.port, served.post(full + "x"));
    EXPECT_EQ(declared.status, 413);
    EXPECT_EQ(
        declared.body,
        R"({"error":{"code":-32600,"message":"Invalid Request: Request body too large"},"id":null,"jsonrpc":"2.0"})");
    EXPECT_EQ(declared.header("content-type"), "application/json");
    EXPECT_EQ(declared.header("connection"), "close");

    // Chunked: the refusal comes as soon as the exceeding chunk arrives, before the body's end.
    LoopbackConnection chunked(served.port);
    const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(served.port) +
                             "\r\nAuthorization: Bearer " + token + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    chunked.send(head + "3e8\r\n" + full + "\r\n");
    chunked.send("1\r\nx\r\n");
    const auto reply = chunked.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(echo.count(), 1u);
}

TEST(HTTPConnection, ABodySentOneByteAtATimeArrivesWhole) {
    Echo echo;
    Served served(echo.exchange(), 50ms);
    const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"cursor":"abc"}})";
    const std::string request = served.post(body);
    LoopbackConnection connection(served.port);
    for (const char byte : request) connection.send(std::string_view(&byte, 1));
    const auto reply = connection.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, body);
}

TEST(HTTPConnection, AClientThatNeverReadsIsClosedAfterTheWriteTime) {
    const std::string large(16 << 20, 'r');
    Served served(
        [&](const HTTPExchangeRequest& request) {
            return HTTPExchangeResponse{200, {}, request.body == "large" ? large : request.body};
        },
        50ms);
    LoopbackConnection stuck(served.port, 4096);
    stuck.send(served.post("large"));
    EXPECT_EQ(test::exchangeOnce(served.port, served.post("other")).body, "other");
    // The server gives up on the write and closes; once it has, the idle exit follows.
    EXPECT_TRUE(served.endsWithin(20s));
    EXPECT_LT(stuck.readAll().size(), large.size());
}

TEST(HTTPConnection, TheResponseCarriesItsOwnLengthAndConnectionClose) {
    Served served(
        [](const HTTPExchangeRequest&) {
            return HTTPExchangeResponse{
                202, {{"Content-Length", "999"}, {"connection", "keep-alive"}, {"X-Kept", "yes"}}, ""};
        },
        50ms);
    const test::HTTPReply reply = test::exchangeOnce(served.port, served.post("{}"));
    EXPECT_EQ(reply.status, 202);
    EXPECT_EQ(reply.header("content-length"), "0");
    EXPECT_EQ(reply.header("connection"), "close");
    EXPECT_EQ(reply.header("x-kept"), "yes");
    EXPECT_EQ(reply.body, "");
}

TEST(HTTPConnection, MalformedHTTPGetsABare400AndExpectContinueGetsItsInterimAnswer) {
    Echo echo;
    Served served(echo.exchange(), 50ms);
    const test::HTTPReply bad =
        test::exchangeOnce(served.port, "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: z\r\n\r\n");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "");

    LoopbackConnection connection(served.port);
    const std::string request = served.post("waited", "Expect: 100-continue\r\n");
    connection.send(request.substr(0, request.size() - 6));
    // The body is sent only once the interim answer has come.
    ASSERT_TRUE(connection.receivedWithin("HTTP/1.1 100 Continue\r\n\r\n", 10s));
    connection.send("waited");
    const std::string all = connection.readAll();
    EXPECT_TRUE(all.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << all;
    EXPECT_EQ(test::parseReply(all).body, "waited");
}

TEST(HTTPConnection, RequestsBeyondTheBoundOnExchangesAreToldToRetry) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    HTTPLimits limits = smallLimits();
    limits.requestTime = std::chrono::seconds(10);
    limits.maxExchanges = 1;
    Served served(
        [&](const HTTPExchangeRequest& request) {
            if (request.body == "hold") {
                entered.set_value();
                released.wait();
            }
            return HTTPExchangeResponse{200, {}, request.body};
        },
        50ms, limits);
    LoopbackConnection held(served.port);
    held.send(served.post("hold"));
    entered.get_future().wait();
    const test::HTTPReply busy = test::exchangeOnce(served.port, served.post("more"));
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.header("retry-after"), "1");
    EXPECT_EQ(
        busy.body,
        R"({"error":{"code":-32603,"message":"Internal error: Too many requests in progress; retry shortly"},)"
        R"("id":null,"jsonrpc":"2.0"})");
    release.set_value();
    EXPECT_EQ(held.readReply()->body, "hold");
}

}  // namespace
}  // namespace qivo::http
