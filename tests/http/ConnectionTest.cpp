// Connections, deadlines, the body limit and the idle exit of the server, served in this process on a
// socket of the test's own with small limits and a scripted exchange.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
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

// Written to the token file that the server is given, and sent by the clients as their bearer
// token.
const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Small enough that a test reaches each limit quickly. A test that holds a request, or reads a
// large answer slowly, raises the time concerned so that the deadline does not interfere.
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
    // The token file is written before the server is created. The socket already listens before
    // the serving thread starts, so a test can connect as soon as the constructor returns.
    Served(LocalMCPHTTPServer::Exchange exchange, std::chrono::milliseconds idle,
           HTTPLimits limits = smallLimits()) {
        dir_.write("token", token);
        const test::LoopbackListener listener = test::listenOnLoopback();
        port = listener.port;
        server_ = std::make_unique<LocalMCPHTTPServer>(port, dir_ / "token", std::move(exchange));
        // The descriptor and limits are captured by value because they are locals of the
        // constructor, while the thread runs on after it.
        done_ = std::async(std::launch::async,
                           [this, fd = listener.fd, idle, limits] { server_->serve(fd, idle, limits); });
    }
    // The thread uses the server, so it must end before the members go. An exchange that still
    // waits for a test's promise would block here for good: tests must release it first.
    ~Served() { done_.wait(); }

    // False means that the server still runs. Asking does not consume the future, so the
    // destructor can wait on it afterwards.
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

// Answers 200 with the request's body and keeps every request it saw.
struct Echo {
    // The returned function refers to this object, so an Echo must be declared before the Served
    // that uses it and is then destroyed after it.
    LocalMCPHTTPServer::Exchange exchange() {
        return [this](const HTTPExchangeRequest& request) {
            // Exchanges may run at the same time on several of the server's threads.
            std::lock_guard lock(mutex);
            requests.push_back(request);
            return HTTPExchangeResponse{200, {{"Content-Type", "application/json"}}, request.body};
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return requests.size();
    }

    // Guards the requests. A test may read them directly once its replies have come and no other
    // request is under way.
    std::mutex mutex;
    std::vector<HTTPExchangeRequest> requests;
};

// The head of a request to /mcp with the right Host, then extra lines ending in "\r\n".
std::string headOf(std::uint16_t port, std::string_view method, std::string_view extra,
                   bool withToken = true) {
    std::string head(method);
    head += " /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (withToken) head += "Authorization: Bearer " + token + "\r\n";
    head += extra;
    return head + "\r\n";
}

TEST(HTTPConnection, EndsAfterTheIdleTimeWithoutAnyConnection) {
    Echo echo;
    Served served(echo.exchange(), 50ms);
    // The ten seconds are only an upper bound against hanging; the exit is expected soon after 50
    // ms.
    EXPECT_TRUE(served.endsWithin(10s));
}

TEST(HTTPConnection, ARequestLongerThanTheIdleTimeKeepsTheServerListening) {
    std::promise<void> firstStarted;
    std::promise<void> secondServed;
    std::shared_future<void> second = secondServed.get_future().share();
    std::atomic<bool> first = true;
    Served served(
        [&](const HTTPExchangeRequest& request) {
            // True for exactly one request, whichever comes first. The later one must not wait,
            // and setting the promise a second time would throw.
            if (first.exchange(false)) {
                firstStarted.set_value();
                second.wait();
            }
            return HTTPExchangeResponse{200, {}, request.body};
        },
        100ms);
    LoopbackConnection slow(served.port);
    slow.send(served.post("slow"));
    // Makes sure that the slow request is the one inside the exchange before the quick one is
    // sent.
    firstStarted.get_future().wait();
    // The idle time itself has to pass (four times over) while the first request is being served.
    std::this_thread::sleep_for(400ms);
    // A new connection now is still accepted and served.
    EXPECT_EQ(test::exchangeOnce(served.port, served.post("quick")).body, "quick");
    // Only non-fatal checks may stand before this line: an early return would leave the slow
    // exchange waiting and the destructor of the server with it.
    secondServed.set_value();
    const auto reply = slow.readReply();
    ASSERT_TRUE(reply);
    // The request spent at least 400 ms in the exchange, longer than the request time of 300 ms,
    // and is still answered: that deadline does not cut off an exchange at work.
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
        // Closed without a word: no error answer is written to a connection that never completed a
        // request.
        EXPECT_EQ(connection->readAll(), "");
    }
    // The five served requests alone reached the exchange.
    EXPECT_EQ(echo.count(), 5u);
}

TEST(HTTPConnection, ADeadlineStillComesAfterTheConnectionsBeforeItWereServed) {
    // One timer serves the deadlines of a loop, armed for the oldest: when that one is served first,
    // the timer must still come round to the silent ones opened after it, on every loop.
    Echo echo;
    HTTPLimits limits = smallLimits();
    // Fixed at two, so that each inner loop below opens as many connections as there are loops.
    limits.loopThreads = 2;
    Served served(echo.exchange(), 50ms, limits);
    std::vector<std::unique_ptr<LoopbackConnection>> silent;
    // Each round serves connections first and then opens silent ones. The second round repeats
    // this while the silent ones of the first may still be waiting for their deadline.
    for (int round = 0; round < 2; ++round) {
        for (int loop = 0; loop < 2; ++loop)
            EXPECT_EQ(test::exchangeOnce(served.port, served.post("x")).body, "x");
        for (int loop = 0; loop < 2; ++loop)
            silent.push_back(std::make_unique<LoopbackConnection>(served.port));
    }
    for (auto& connection : silent) {
        EXPECT_TRUE(connection->closedWithin(10s));
        EXPECT_EQ(connection->readAll(), "");
    }
    EXPECT_EQ(echo.count(), 4u);
}

TEST(HTTPConnection, BodiesUpToTheLimitPassAndOneByteMoreIsRefusedAtOnce) {
    Echo echo;
    Served served(echo.exchange(), 50ms);
    // Exactly the limit set in the small limits, which must still pass.
    const std::string full(1000, 'x');
    EXPECT_EQ(test::exchangeOnce(served.port, served.post(full)).body, full);

    // Declared too large: refused after the head, and the answer survives the unread body.
    const test::HTTPReply declared = test::exchangeOnce(served.port, served.post(full + "x"));
    EXPECT_EQ(declared.status, 413);
    EXPECT_EQ(
        declared.body,
        R"({"error":{"code":-32600,"message":"Invalid Request: Request body too large"},"id":null,"jsonrpc":"2.0"})");
    // Unlike the bare refusals of malformed HTTP, this one carries a JSON-RPC error, with a null
    // id because the body was not read.
    EXPECT_EQ(declared.header("content-type"), "application/json");
    EXPECT_EQ(declared.header("connection"), "close");

    // Chunked: the refusal comes as soon as the exceeding chunk arrives, before the body's end.
    LoopbackConnection chunked(served.port);
    // Built by hand, since the body must come in chunks and without a declared length.
    const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(served.port) +
                             "\r\nAuthorization: Bearer " + token + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 3e8 is hexadecimal for 1000, so this chunk fills the limit exactly and is not refused yet.
    // The single byte in the next chunk exceeds it. The closing chunk of size 0 is never sent, so
    // a server that waited for it would not answer with 413.
    chunked.send(head + "3e8\r\n" + full + "\r\n");
    chunked.send("1\r\nx\r\n");
    const auto reply = chunked.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    // Only the body of 1000 bytes got through to the exchange.
    EXPECT_EQ(echo.count(), 1u);
}

TEST(HTTPConnection, ABodySentOneByteAtATimeArrivesWhole) {
    Echo echo;
    Served served(echo.exchange(), 50ms);
    const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"cursor":"abc"}})";
    const std::string request = served.post(body);
    LoopbackConnection connection(served.port);
    // Puts a possible break between any two bytes, in the middle of the request line, a header
    // name, the blank line and the body, so the parser must be able to continue from every state.
    for (const char byte : request) connection.send(std::string_view(&byte, 1));
    const auto reply = connection.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, body);
}

TEST(HTTPConnection, AClientThatNeverReadsIsClosedAfterTheWriteTime) {
    // 16 MiB, meant to be far more than the connection takes while its client does not read.
    // Declared before the server, because the exchange refers to it from the server's threads.
    const std::string large(16 << 20, 'r');
    Served served(
        [&](const HTTPExchangeRequest& request) {
            return HTTPExchangeResponse{200, {}, request.body == "large" ? large : request.body};
        },
        50ms);
    LoopbackConnection stuck(served.port, 4096);
    stuck.send(served.post("large"));
    // One blocked writer does not hold up another client.
    EXPECT_EQ(test::exchangeOnce(served.port, served.post("other")).body, "other");
    // The server gives up on the write and closes; once it has, the idle exit follows.
    EXPECT_TRUE(served.endsWithin(20s));
    // What did arrive is only part of the answer, so the server really gave up in the middle of
    // writing.
    EXPECT_LT(stuck.readAll().size(), large.size());
}

TEST(HTTPConnection, AnAnswerLargerThanTheSocketTakesAtOnceArrivesWhole) {
    // Written partly by the worker that made it, the rest by the loop: no byte lost or repeated where
    // one hands over to the other.
    std::string large(4 << 20, '\0');
    // The letters repeat every 23 bytes, a length that divides no power of two. If a block of 4096
    // bytes were lost or repeated, all that follows would be off by two letters (4096 = 178 * 23 +
    // 2) and the comparison would fail.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
    HTTPLimits limits = smallLimits();
    // The client takes the answer in small portions, for which the 300 ms of the small limits
    // could be too short.
    limits.writeTime = std::chrono::seconds(20);
    Served served(
        [&](const HTTPExchangeRequest&) {
            return HTTPExchangeResponse{200, {}, large};
        },
        50ms, limits);
    LoopbackConnection small(served.port, 4096);
    small.send(served.post("large"));
    const auto reply = small.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("content-length"), std::to_string(large.size()));
    // Compared as a condition so that a failure prints the size and not two texts of 4 MiB.
    EXPECT_TRUE(reply->body == large) << reply->body.size();
}

TEST(HTTPConnection, TheResponseCarriesItsOwnLengthAndConnectionClose) {
    Served served(
        [](const HTTPExchangeRequest&) {
            // The exchange sets a wrong length and a contrary connection field, one of them in
            // lower case. The server must replace both whatever their case, and pass on the field
            // it does not own.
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
    // This request also has a foreign Host and no token, but the unreadable length is what decides
    // the answer.
    const test::HTTPReply bad =
        test::exchangeOnce(served.port, "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: z\r\n\r\n");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "");

    LoopbackConnection connection(served.port);
    // The request ends with its body "waited", six bytes, which are held back here.
    const std::string request = served.post("waited", "Expect: 100-continue\r\n");
    connection.send(request.substr(0, request.size() - 6));
    // The body is sent only once the interim answer has come.
    ASSERT_TRUE(connection.receivedWithin("HTTP/1.1 100 Continue\r\n\r\n", 10s));
    connection.send("waited");
    const std::string all = connection.readAll();
    // Both answers come on the same connection, the interim one once and before the final one.
    EXPECT_TRUE(all.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << all;
    EXPECT_EQ(test::parseReply(all).body, "waited");
}

TEST(HTTPConnection, RequestsBeyondTheBoundOnExchangesAreToldToRetry) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    HTTPLimits limits = smallLimits();
    // Raised because the first request is held on purpose while the second is tried.
    limits.requestTime = std::chrono::seconds(10);
    limits.maxExchanges = 1;
    Served served(
        [&](const HTTPExchangeRequest& request) {
            // Only one request with this body is sent, so the promise is set once.
            if (request.body == "hold") {
                entered.set_value();
                released.wait();
            }
            return HTTPExchangeResponse{200, {}, request.body};
        },
        50ms, limits);
    LoopbackConnection held(served.port);
    held.send(served.post("hold"));
    // The only place for an exchange must be taken before the next request is sent, or that one
    // could be admitted instead.
    entered.get_future().wait();
    // Refused at once rather than queued, with a hint when to come back.
    const test::HTTPReply busy = test::exchangeOnce(served.port, served.post("more"));
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.header("retry-after"), "1");
    EXPECT_EQ(
        busy.body,
        R"({"error":{"code":-32603,"message":"Internal error: Too many requests in progress; retry shortly"},)"
        R"("id":null,"jsonrpc":"2.0"})");
    // As above, no fatal check may come before this, or the held exchange would never return and
    // the server never end.
    release.set_value();
    EXPECT_EQ(held.readReply()->body, "hold");
}

// Each case is sent on a connection of its own and followed by an ordinary request, so a case that
// brings the server down or blocks it is named by the trace.
TEST(HTTPConnection, HostileRequestsEndTheirOwnConnectionAndTheServerGoesOn) {
    Echo echo;
    Served served(echo.exchange(), 50ms);
    const std::string large(70'000, 'a');
    // A valid head and a first chunk "{}", to which the trailer and chunk line cases append the
    // part that must be refused.
    const std::string chunked = headOf(served.port, "POST", "Transfer-Encoding: chunked\r\n") + "2\r\n{}\r\n";
    // Names a coding and a length together. Two ways to tell where the body ends could be read
    // differently by two parties, so every such pair is refused, even with "identity".
    const auto withLength = [&](std::string_view coding) {
        return headOf(served.port, "POST",
                      "Transfer-Encoding: " + std::string(coding) + "\r\nContent-Length: 2\r\n") +
               "{}";
    };
    const struct {
        const char* description;
        std::string request;
        int status;
    } cases[] = {
        {"a trailer value of 70,000 bytes", chunked + "0\r\nX: " + large + "\r\n\r\n", 400},
        {"a trailer name of 70,000 bytes", chunked + "0\r\n" + large + ": x\r\n\r\n", 400},
        {"a chunk line of 70,000 bytes", chunked + "1;" + large + "\r\nx\r\n0\r\n\r\n", 400},
        {"a head field of 70,000 bytes", headOf(served.port, "POST", "X: " + large + "\r\n"), 431},
        {"gzip with a length", withLength("gzip"), 400},
        {"identity with a length", withLength("identity"), 400},
        {"xchunked with a length", withLength("xchunked"), 400},
        {"chunked before gzip", withLength("chunked, gzip"), 400},
        {"gzip without a length", headOf(served.port, "POST", "Transfer-Encoding: gzip\r\n") + "{}", 400},
        {"chunked twice",
         headOf(served.port, "POST", "Transfer-Encoding: chunked, chunked\r\n") + "0\r\n\r\n", 400},
        {"chunked, then bytes outside any token",
         headOf(served.port, "POST", "Transfer-Encoding: chunked\xff\xff\r\n") + "2\r\n{}\r\n0\r\n\r\n", 400},
        {"a length that is no number", headOf(served.port, "POST", "Content-Length: z\r\n"), 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        const test::HTTPReply reply = test::exchangeOnce(served.port, c.request);
        EXPECT_EQ(reply.status, c.status);
        // Malformed HTTP is answered by the status alone, without a JSON-RPC error.
        EXPECT_EQ(reply.body, "");
        // The server is still there for the next client.
        EXPECT_EQ(test::exchangeOnce(served.port, served.post("after")).body, "after");
    }
    // One ordinary request per case and none of the hostile ones, not even those whose body was
    // complete before the bad trailer.
    EXPECT_EQ(echo.count(), std::size(cases));
}

TEST(HTTPConnection, OnlyTheHeadsFieldsCount) {
    Echo echo;
    Served served(echo.exchange(), 50ms);
    // Host and token in the trailer alone do not pass.
    const std::string bare = "POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // A correct Host and token, so only their place after the body can be the reason for the
    // refusal.
    const std::string late =
        "Host: 127.0.0.1:" + std::to_string(served.port) + "\r\nAuthorization: Bearer " + token;
    const test::HTTPReply refused =
        test::exchangeOnce(served.port, bare + "2\r\n{}\r\n0\r\n" + late + "\r\n\r\n");
    // The status for a wrong Host and not the 401 for a missing token: the Host is judged first.
    EXPECT_EQ(refused.status, 421);

    // Fields of an admitted request's trailer never reach the exchange.
    const std::string head = headOf(served.port, "POST", "Transfer-Encoding: chunked\r\nX-Early: 1\r\n");
    // The trailer repeats a field of the head with another value and adds a new one; neither may
    // show in the request that the exchange sees.
    const test::HTTPReply passed =
        test::exchangeOnce(served.port, head + "2\r\n{}\r\n0\r\nX-Late: 1\r\nHost: elsewhere\r\n\r\n");
    EXPECT_EQ(passed.status, 200);
    EXPECT_EQ(passed.body, "{}");
    // Fatal, because the next line takes the first element.
    ASSERT_EQ(echo.count(), 1u);
    const HTTPExchangeRequest& request = echo.requests.front();
    EXPECT_EQ(request.header("x-early"), "1");
    EXPECT_EQ(request.header("x-late"), std::nullopt);
    EXPECT_EQ(request.header("host"), "127.0.0.1:" + std::to_string(served.port));
}

TEST(HTTPConnection, TheHeadAloneDecidesPathHostOriginAndTokenBeforeAnyBody) {
    Echo echo;
    Served served(echo.exchange(), 50ms);
    // Each announces a body over the limit and waits for 100 Continue; none is sent.
    const std::string waiting = "Content-Length: 5000\r\nExpect: 100-continue\r\n";
    const std::string host = "Host: 127.0.0.1:" + std::to_string(served.port) + "\r\n";
    // The cases without the right path or without a Host lack the token as well, yet get 404 and
    // 421: path and Host are judged before the token.
    const struct {
        const char* description;
        std::string head;
        int status;
    } cases[] = {
        {"another path", "POST /other HTTP/1.1\r\n" + host + waiting + "\r\n", 404},
        {"no Host", "POST /mcp HTTP/1.1\r\n" + waiting + "\r\n", 421},
        {"another Origin", headOf(served.port, "POST", waiting + "Origin: http://evil\r\n"), 403},
        {"no token", headOf(served.port, "POST", waiting, false), 401},
        {"admitted, then too large", headOf(served.port, "POST", waiting), 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        LoopbackConnection connection(served.port);
        connection.send(c.head);
        // Returns although the client has sent no body, because the server closes after its
        // refusal.
        const std::string all = connection.readAll();
        // An interim answer would invite the client to send a body that is refused anyway.
        EXPECT_FALSE(all.starts_with("HTTP/1.1 100")) << all;
        EXPECT_EQ(test::parseReply(all).status, c.status);
    }
    EXPECT_EQ(echo.count(), 0u);
}

TEST(HTTPConnection, AnAnswerToHEADIsItsHeadAlone) {
    Served served(
        [](const HTTPExchangeRequest& request) {
            return HTTPExchangeResponse{request.method == "HEAD" ? 405 : 200, {{"Allow", "POST"}}, "refused"};
        },
        50ms);
    // With the token the answer comes from the exchange, without it from the server itself; both
    // must leave out the body.
    for (const bool withToken : {true, false}) {
        SCOPED_TRACE(withToken ? "admitted" : "without token");
        LoopbackConnection connection(served.port);
        connection.send(headOf(served.port, "HEAD", "", withToken));
        const std::string all = connection.readAll();
        // The length is that of the body a GET would have had; no byte of it follows.
        EXPECT_TRUE(all.ends_with("\r\n\r\n")) << all;
        // The announced length has no bytes behind it, so spaces are added to stand in for the
        // body and let the reply be parsed like any other.
        const test::HTTPReply reply = test::parseReply(all + std::string(4096, ' '));
        EXPECT_EQ(reply.status, withToken ? 405 : 401);
        // For the admitted request the body left out is "refused", which is seven bytes long.
        EXPECT_NE(reply.header("content-length"), "0");
    }
}

TEST(HTTPConnection, BeyondTheBoundNewConnectionsWaitUntilOneCloses) {
    std::mutex mutex;
    // The number of exchanges running now and the highest number seen, both guarded by the mutex.
    int inside = 0;
    int most = 0;
    std::promise<void> bothEntered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    HTTPLimits limits = smallLimits();
    // Keeps the deadline away from the held requests and from the third connection, which has to
    // wait for its turn.
    limits.requestTime = std::chrono::seconds(20);
    limits.maxConnections = 2;
    Served served(
        [&](const HTTPExchangeRequest& request) {
            // Each call keeps the count it saw on entering. The lock is released before the wait
            // below, or the second request could never enter.
            int now = 0;
            {
                std::lock_guard lock(mutex);
                now = ++inside;
                most = std::max(most, now);
            }
            if (request.body == "hold") {
                // Only the second of the two held requests finds the count at two, so the promise
                // is set once.
                if (now == 2) bothEntered.set_value();
                released.wait();
            }
            std::lock_guard lock(mutex);
            --inside;
            return HTTPExchangeResponse{200, {}, request.body};
        },
        50ms, limits);
    LoopbackConnection first(served.port);
    LoopbackConnection second(served.port);
    first.send(served.post("hold"));
    second.send(served.post("hold"));
    bothEntered.get_future().wait();
    // Connected by the kernel, but not served while both slots are taken by admitted requests.
    LoopbackConnection third(served.port);
    third.send(served.post("third"));
    // Silence for 300 ms is taken as waiting. The check is not fatal, because the held exchanges
    // must still be released below.
    EXPECT_FALSE(third.receivedWithin("HTTP/1.1", 300ms));
    release.set_value();
    EXPECT_EQ(first.readReply()->body, "hold");
    EXPECT_EQ(second.readReply()->body, "hold");
    // The request sent long before is not lost: it is read and answered once a place is free.
    const auto reply = third.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "third");
    std::lock_guard lock(mutex);
    // The third request never ran beside both of the others.
    EXPECT_EQ(most, 2);
}

TEST(HTTPConnection, SilentConnectionsBeyondTheBoundMakeRoomForNewOnes) {
    Echo echo;
    HTTPLimits limits = smallLimits();
    // Far beyond the test: the silent ones are closed to make room, not by their deadline.
    limits.requestTime = std::chrono::seconds(60);
    // Ten times fewer than the silent connections opened below, so most of these have to give way.
    limits.maxConnections = 4;
    Served served(echo.exchange(), 50ms, limits);
    std::vector<std::unique_ptr<LoopbackConnection>> silent;
    for (int i = 0; i < 40; ++i) {
        silent.push_back(std::make_unique<LoopbackConnection>(served.port));
        // Half of them send a head that never ends.
        if (i % 2 == 0) silent.back()->send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(test::exchangeOnce(served.port, served.post("served")).body, "served");
    // Each newcomer beyond the bound closed the oldest of them, with nothing said, long before its
    // deadline; the newest may still be open.
    for (std::size_t i = 0; i + limits.maxConnections < silent.size(); ++i) {
        // With 40 connections and a bound of 4 this covers the indexes 0 to 35. The bound is added
        // on the left instead of subtracted on the right, so the unsigned values cannot wrap below
        // zero.
        EXPECT_TRUE(silent[i]->closedWithin(10s)) << i;
        EXPECT_EQ(silent[i]->readAll(), "");
    }
    // A head that never ends does not count as a request and never reaches the exchange.
    EXPECT_EQ(echo.count(), 5u);
}

TEST(HTTPConnection, TheServiceUnitLeavesDescriptorsBeyondTheConnectionBound) {
    // Reads the example unit from the source tree, so that raising the default connection bound
    // without raising the unit's limit fails here.
    std::ifstream unit(std::string(QIVO_SOURCE_DIR) + "/examples/systemd/qivo-mcp.service");
    std::string line;
    // Stays empty if the file cannot be opened or has no such line, and the check below then fails
    // instead of comparing with zero.
    std::optional<std::size_t> limit;
    while (std::getline(unit, line)) {
        // Expects a number after the sign; a word such as "infinity" would make the conversion
        // throw. If the line occurs more than once, the last one counts.
        if (line.starts_with("LimitNOFILE=")) limit = std::stoul(line.substr(line.find('=') + 1));
    }
    ASSERT_TRUE(limit);
    // Each connection served, plus the files and the bridge connection its request may hold.
    EXPECT_GE(*limit, 4 * HTTPLimits{}.maxConnections);
}

}  // namespace
}  // namespace qivo::http
