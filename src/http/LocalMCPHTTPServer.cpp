#include "http/LocalMCPHTTPServer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "access/MCPHTTPToken.h"
#include "http/ActivatedSocket.h"
#include "http/HTTPIdleLifetime.h"
#include "http/HTTPRequestReader.h"
#include "json/AgentFailure.h"
#include "json/AgentJSON.h"
#include "mcp/JSONRPC.h"
#include "mcp/RequestDispatcher.h"
#include "platform/ConstantTime.h"

namespace qivo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view bearerPrefix = "Bearer ";
constexpr auto acceptRetryPause = std::chrono::milliseconds(100);

char lowerASCII(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), lowerASCII);
    return result;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

std::vector<std::string_view> valuesOf(const HTTPHeaders& headers, std::string_view name) {
    std::vector<std::string_view> values;
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) values.emplace_back(value);
    }
    return values;
}

bool isExactlyOne(const std::vector<std::string_view>& values, std::string_view allowed) {
    return values.size() == 1 && values.front() == allowed;
}

HTTPExchangeResponse errorResponse(int status, int code, std::string_view message) {
    return {status, {{"Content-Type", "application/json"}}, mcp::errorTextWithNullId(code, message)};
}

// A body that claims to be a request (an object with a string "method" and an "id") must really be
// one: a response in disguise, a null id or a broken envelope never reaches the exchange. Anything
// else (not JSON, a notification) is the exchange's to judge.
bool isMalformedRequest(const AgentJSON& message, const std::string& body) {
    const JSONObject* object = message.object();
    if (object == nullptr) return false;
    const AgentJSON* method = object->find("method");
    const AgentJSON* id = object->find("id");
    if (method == nullptr || method->string() == nullptr || id == nullptr) return false;
    if (object->find("result") != nullptr || object->find("error") != nullptr || id->isNull()) return true;
    const AgentJSON* version = object->find("jsonrpc");
    const bool isRequest = version != nullptr && version->string() != nullptr &&
                           *version->string() == "2.0" && mcp::RequestId::read(*id, body, {"id"}).has_value();
    return !isRequest;
}

// Lower-case names without "authorization"; a repeated name becomes one value joined with ", ", at
// the place of its first appearance.
HTTPHeaders exchangeHeaders(const HTTPHeaders& headers) {
    HTTPHeaders result;
    for (const auto& [name, value] : headers) {
        std::string key = lowered(name);
        if (key == "authorization") continue;
        const auto same =
            std::find_if(result.begin(), result.end(), [&](const auto& entry) { return entry.first == key; });
        if (same == result.end()) {
            result.emplace_back(std::move(key), value);
        } else {
            same->second += ", ";
            same->second += value;
        }
    }
    return result;
}

// A request the server cannot take now: the client is told to come back.
HTTPExchangeResponse retryResponse(std::string_view message) {
    HTTPExchangeResponse response = errorResponse(503, mcp::ErrorCode::internalError, message);
    response.headers.emplace_back("Retry-After", "1");
    return response;
}

class Connection;

// What every connection of one serve shares; lives on the stack of serve, beyond every connection.
struct Loop {
    const LocalMCPHTTPServer& server;
    const HTTPLimits& limits;
    asio::io_context& io;
    HTTPIdleLifetime& lifetime;
    mcp::RequestDispatcher& calls;
    std::size_t connections = 0;
    std::function<void()> connectionClosed;
    // Connections whose head has not been admitted yet, oldest first: the ones to close when a new
    // connection waits beyond the bound.
    std::list<std::weak_ptr<Connection>> unadmitted;
};

// One connection, one request. All members run on the loop thread; the exchange itself runs on a
// worker, which holds the connection alive and hands the response back to the loop.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(tcp::socket socket, Loop& loop)
        : loop_(loop), socket_(std::move(socket)), timer_(loop.io), reader_(loop.server, loop.limits) {
        loop_.lifetime.begin();
        ++loop_.connections;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        answerWritten();
        leaveUnadmitted();
        close();
        loop_.lifetime.end();
        --loop_.connections;
        loop_.connectionClosed();
    }

    void start() {
        loop_.unadmitted.push_back(weak_from_this());
        unadmitted_ = std::prev(loop_.unadmitted.end());
        closeAfter(loop_.limits.requestTime);
        read();
    }

    // Makes room for a newer connection: closed as its deadline would, with nothing said.
    void evict() {
        leaveUnadmitted();
        close();
    }

  private:
    using Step = HTTPRequestReader::Step;

    // The connection is closed when the timer runs out; the timer never keeps the connection alive.
    void closeAfter(std::chrono::nanoseconds time) {
        timer_.expires_after(time);
        timer_.async_wait([weak = weak_from_this()](error_code error) {
            if (error) return;
            if (const auto self = weak.lock()) self->close();
        });
    }

    void close() {
        error_code ignored;
        socket_.close(ignored);
    }

    void read() {
        socket_.async_read_some(reader_.prepare(),
                                [self = shared_from_this()](error_code error, std::size_t n) {
                                    // The peer's end, a reset or the deadline's close: nothing more will
                                    // arrive.
                                    if (error) return self->take(self->reader_.end());
                                    self->reader_.commit(n);
                                    self->take(self->reader_.advance());
                                });
    }

    void leaveUnadmitted() {
        if (!unadmitted_) return;
        loop_.unadmitted.erase(*unadmitted_);
        unadmitted_.reset();
    }

    void take(Step step) {
        if (reader_.admitted()) leaveUnadmitted();
        switch (step) {
            case Step::read:
                return read();
            case Step::sendContinue:
                return proceed();
            case Step::refuse:
                return write(std::move(reader_.refusal()), true);
            case Step::complete:
                return dispatch();
            case Step::abandon:
                return close();
        }
    }

    void proceed() {
        static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(socket_, asio::buffer(interim.data(), interim.size()),
                          [self = shared_from_this()](error_code failed, std::size_t) {
                              if (failed) return self->close();
                              self->take(self->reader_.advance());
                          });
    }

    void dispatch() {
        // Being served, it is no silent connection to make room by.
        leaveUnadmitted();
        timer_.cancel();
        loop_.lifetime.begin();
        // Until the response is posted back, the worker alone touches the reader.
        auto call = [self = shared_from_this(), work = asio::make_work_guard(loop_.io)](
                        std::stop_token) mutable -> std::optional<mcp::RequestDispatcher::Answer> {
            HTTPExchangeResponse response;
            try {
                const LocalMCPHTTPServer& server = self->loop_.server;
                HTTPRequestReader& reader = self->reader_;
                response = reader.toAdmit() ? server.respond(reader.head(), std::move(reader.body()))
                                            : server.answer(reader.head(), std::move(reader.body()));
            } catch (...) {
                response = errorResponse(500, mcp::ErrorCode::internalError,
                                         "Internal error: MCP could not handle the request");
            }
            const std::size_t bytes = response.body.size();
            // The work guard goes along until the response is written: the loop may not end before.
            return mcp::RequestDispatcher::Answer{
                bytes, [self = std::move(self), response = std::move(response), bytes,
                        work = std::move(work)]() mutable {
                    auto& io = self->loop_.io;
                    asio::post(io, [self = std::move(self), response = std::move(response), bytes,
                                    work = std::move(work)]() mutable {
                        self->answerBytes_ = bytes;
                        self->write(std::move(response), false);
                        self->loop_.lifetime.end();
                    });
                }};
        };
        if (loop_.calls.submit({std::nullopt, std::string(), 0, std::move(call)}) ==
            mcp::RequestDispatcher::Admission::refused) {
            write(retryResponse("Internal error: Too many requests in progress; retry shortly"), false);
            loop_.lifetime.end();
        }
    }

    // The answer's bytes count against the dispatcher's budget until they are written or dropped.
    void answerWritten() {
        if (answerBytes_ == 0) return;
        loop_.calls.written(answerBytes_);
        answerBytes_ = 0;
    }

    // unread: the request was not read to its end, so the peer may still be sending. Closing then
    // would reset the connection and could destroy the response before the peer reads it; instead
    // the sending side is shut and what arrives is read and dropped until the peer closes or time is up.
    void write(HTTPExchangeResponse response, bool unread) {
        if (!socket_.is_open()) return answerWritten();
        response_ = wireResponse(std::move(response), reader_.isHeadMethod());
        closeAfter(loop_.limits.writeTime);
        bhttp::async_write(socket_, response_,
                           [self = shared_from_this(), unread](error_code error, std::size_t) {
                               self->answerWritten();
                               if (error || !unread) {
                                   self->timer_.cancel();
                                   return self->close();
                               }
                               error_code ignored;
                               self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                               self->drain();
                           });
    }

    void drain() {
        socket_.async_read_some(asio::buffer(scratch_),
                                [self = shared_from_this()](error_code error, std::size_t) {
                                    if (error) {
                                        self->timer_.cancel();
                                        return self->close();
                                    }
                                    self->drain();
                                });
    }

    Loop& loop_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    HTTPRequestReader reader_;
    std::optional<std::list<std::weak_ptr<Connection>>::iterator> unadmitted_;
    bhttp::response<bhttp::string_body> response_;
    std::size_t answerBytes_ = 0;
    std::array<char, 4096> scratch_{};
};

class Listener {
  public:
    Listener(Loop& loop, tcp::acceptor& acceptor)
        : loop_(loop), acceptor_(acceptor), pause_(loop.io), signals_(loop.io) {
        loop_.connectionClosed = [this] { resume(); };
        if (!loop.limits.stopOnSignals) return;
        signals_.add(SIGTERM);
        signals_.add(SIGINT);
        signals_.async_wait([this](error_code error, int) {
            if (error) return;
            error_code ignored;
            acceptor_.close(ignored);
            // With no accept pending, nobody else sees the close.
            if (waiting_) ended();
        });
    }

    void accept() {
        if (loop_.connections >= loop_.limits.maxConnections) {
            // Further connections wait in the listen backlog until one of these closes; one that
            // arrives there closes the connection that has waited longest for its head to pass,
            // so silent clients cannot keep the others out.
            waiting_ = true;
            acceptor_.async_wait(tcp::acceptor::wait_read, [this](error_code error) {
                if (error || !waiting_ || loop_.unadmitted.empty()) return;
                if (const auto oldest = loop_.unadmitted.front().lock()) oldest->evict();
            });
            return;
        }
        acceptor_.async_accept([this](error_code error, tcp::socket socket) {
            // A connection accepted just as the idle exit closed the listener is still served.
            if (!error) open(std::move(socket));
            if (!acceptor_.is_open() || error == asio::error::operation_aborted) return ended();
            if (!error) return accept();
            // Out of descriptors, say: retried after a pause, not in a spin.
            pause_.expires_after(acceptRetryPause);
            pause_.async_wait([this](error_code waited) {
                if (!waited) accept();
            });
        });
    }

  private:
    void open(tcp::socket socket) {
        try {
            std::make_shared<Connection>(std::move(socket), loop_)->start();
        } catch (const std::exception&) {
            // Without memory for this connection it is closed; the next one may fare better.
        }
    }

    void resume() {
        if (!waiting_ || !acceptor_.is_open()) return;
        waiting_ = false;
        accept();
    }

    // Nothing else may keep the loop running once the listener is closed.
    void ended() {
        waiting_ = false;
        loop_.lifetime.closed();
        signals_.cancel();
        pause_.cancel();
    }

    Loop& loop_;
    tcp::acceptor& acceptor_;
    asio::steady_timer pause_;
    asio::signal_set signals_;
    bool waiting_ = false;  // no accept pending: the bound is reached
};

}  // namespace

HTTPExchangeResponse refusalResponse(int status, std::string_view message) {
    std::string text = "Invalid Request: ";
    text += message;
    return errorResponse(status, mcp::ErrorCode::invalidRequest, text);
}

LocalMCPHTTPServer::LocalMCPHTTPServer(std::uint16_t port, std::filesystem::path tokenFile, Exchange exchange)
    : port_(port),
      tokenFile_(std::move(tokenFile)),
      exchange_(std::move(exchange)),
      allowedHost_("127.0.0.1:" + std::to_string(port)),
      allowedOrigin_("http://127.0.0.1:" + std::to_string(port)) {}

void LocalMCPHTTPServer::run(std::string_view socketName, const std::filesystem::path& tokenFile,
                             int idleSeconds, Exchange exchange) {
    const ActivatedSocket socket = activatedSocket(socketName);
    const LocalMCPHTTPServer server(socket.port, tokenFile, std::move(exchange));
    server.serve(socket.descriptor, idleDuration(idleSeconds), {.stopOnSignals = true});
}

void LocalMCPHTTPServer::serve(int listener, std::chrono::nanoseconds idle, const HTTPLimits& limits) const {
    asio::io_context io(1);
    tcp::acceptor acceptor(io);
    error_code error;
    acceptor.assign(tcp::v4(), listener, error);
    if (error) {
        ::close(listener);
        throw std::system_error(error.value(), std::generic_category());
    }
    HTTPIdleLifetime lifetime(io.get_executor(), idle);
    lifetime.listen(acceptor);
    // Nothing waits: beyond its bounds a request is refused, as HTTP clients expect, and told to retry.
    mcp::RequestDispatcher calls(
        {.maxRunning = limits.maxExchanges, .maxQueuedBytes = 0, .unknownKindCalls = limits.maxExchanges});
    Loop loop{*this, limits, io, lifetime, calls, 0, {}, {}};
    Listener accepting(loop, acceptor);
    accepting.accept();
    // A handler that throws loses its own connection (its handlers go with it); the loop goes on, so
    // only the idle exit or a stop signal ends serving.
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "qivo-mcp: a connection ended on an internal error: %s\n", failure.what());
        }
    }
}

std::optional<HTTPExchangeResponse> LocalMCPHTTPServer::admit(const HTTPRequestHead& head) const {
    if (head.target != path) return refusalResponse(404, "Unknown path");
    if (!isExactlyOne(valuesOf(head.headers, "Host"), allowedHost_))
        return refusalResponse(421, "Host not allowed");
    if (const auto origins = valuesOf(head.headers, "Origin");
        !origins.empty() && !isExactlyOne(origins, allowedOrigin_)) {
        return refusalResponse(403, "Origin not allowed");
    }
    switch (authorization(head.headers)) {
        case Authorization::granted:
            return std::nullopt;
        case Authorization::unavailable:
            return retryResponse("Internal error: The local access token could not be read; retry shortly");
        case Authorization::refused:
            break;
    }
    HTTPExchangeResponse response = refusalResponse(401, "Invalid local access token");
    response.headers.emplace_back("WWW-Authenticate", "Bearer");
    return response;
}

HTTPExchangeResponse LocalMCPHTTPServer::answer(const HTTPRequestHead& head, std::string body) const {
    // Decoded once, for the check here and for the exchange.
    std::optional<AgentJSON> decoded;
    if (head.method == "POST") {
        try {
            decoded = AgentJSON::decode(body);
        } catch (const JSONParseError&) {
        }
        if (decoded && isMalformedRequest(*decoded, body))
            return refusalResponse(400, "Invalid JSON-RPC request");
    }
    const HTTPExchangeRequest request{head.method, std::string(path), exchangeHeaders(head.headers),
                                      std::move(body), std::move(decoded)};
    try {
        return exchange_(request);
    } catch (...) {
        return errorResponse(500, mcp::ErrorCode::internalError,
                             "Internal error: MCP could not handle the request");
    }
}

HTTPExchangeResponse LocalMCPHTTPServer::respond(const HTTPRequestHead& head, std::string body) const {
    if (std::optional<HTTPExchangeResponse> refused = admit(head)) return std::move(*refused);
    return answer(head, std::move(body));
}

LocalMCPHTTPServer::Authorization LocalMCPHTTPServer::authorization(const HTTPHeaders& headers) const {
    const std::vector<std::string_view> values = valuesOf(headers, "Authorization");
    if (values.size() != 1 || !values.front().starts_with(bearerPrefix)) return Authorization::refused;
    std::string token;
    try {
        token = MCPHTTPToken::load(tokenFile_);
    } catch (const AgentFailure&) {
        return Authorization::refused;
    } catch (const std::system_error& failure) {
        const int error = failure.code().value();
        const bool absent =
            failure.code().category() == std::generic_category() && (error == ENOENT || error == ENOTDIR);
        return absent ? Authorization::refused : Authorization::unavailable;
    } catch (...) {
        return Authorization::unavailable;
    }
    const std::string_view presented = values.front().substr(bearerPrefix.size());
    // The length is no secret (always 64); the bytes are compared without stopping at a difference.
    return platform::sameSecret(presented, token) ? Authorization::granted : Authorization::refused;
}

}  // namespace qivo::http
