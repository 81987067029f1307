#include "http/LocalMCPHTTPServer.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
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
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "access/MCPHTTPToken.h"
#include "http/ActivatedSocket.h"
#include "http/HTTPIdleLifetime.h"
#include "json/AgentJSON.h"
#include "mcp/JSONRPC.h"
#include "platform/CallExecutor.h"

namespace qivo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view bearerPrefix = "Bearer ";
// A listener that cannot accept (out of descriptors, say) is retried after a pause, not in a spin.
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

HTTPExchangeResponse invalidRequest(int status, std::string_view message) {
    std::string text = "Invalid Request: ";
    text += message;
    return errorResponse(status, mcp::ErrorCode::invalidRequest, text);
}

// A body that claims to be a request (an object with a string "method" and an "id") must really be
// one: a response in disguise, a null id or a broken envelope never reaches the exchange. Anything
// else (not JSON, a notification) is the exchange's to judge.
bool isMalformedRequest(const std::string& body) {
    AgentJSON message;
    try {
        message = AgentJSON::decode(body);
    } catch (const JSONParseError&) {
        return false;
    }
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

// More requests in the exchange than the bound allows: the client is told to come back.
HTTPExchangeResponse busyResponse() {
    HTTPExchangeResponse response = errorResponse(
        503, mcp::ErrorCode::internalError, "Internal error: Too many requests in progress; retry shortly");
    response.headers.emplace_back("Retry-After", "1");
    return response;
}

// What every connection of one serve shares; lives on the stack of serve, beyond every connection.
struct Loop {
    const LocalMCPHTTPServer& server;
    const HTTPLimits& limits;
    asio::io_context& io;
    HTTPIdleLifetime& lifetime;
    platform::CallExecutor& calls;
};

// One connection, one request. All members run on the loop thread; the exchange itself runs on a
// worker, which holds the connection alive and hands the response back to the loop.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(tcp::socket socket, Loop& loop) : loop_(loop), socket_(std::move(socket)), timer_(loop.io) {
        loop_.lifetime.begin();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        close();
        loop_.lifetime.end();
    }

    void start() {
        closeAfter(loop_.limits.requestTime);
        parser_.body_limit(loop_.limits.bodyBytes);
        parser_.header_limit(static_cast<std::uint32_t>(loop_.limits.headBytes));
        bhttp::async_read_header(
            socket_, buffer_, parser_,
            [self = shared_from_this()](error_code error, std::size_t) { self->onHead(error); });
    }

  private:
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

    void onHead(error_code error) {
        if (error) return refuseUnread(error);
        if (parser_.is_done()) return dispatch();
        const auto expect = parser_.get()[bhttp::field::expect];
        if (parser_.get().version() >= 11 && equalsIgnoringCase(expect, "100-continue")) {
            // Clients that wait for this before sending a large body would otherwise stall a second.
            static constexpr std::string_view proceed = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(socket_, asio::buffer(proceed.data(), proceed.size()),
                              [self = shared_from_this()](error_code failed, std::size_t) {
                                  if (failed) return self->close();
                                  self->readBody();
                              });
            return;
        }
        readBody();
    }

    void readBody() {
        bhttp::async_read(socket_, buffer_, parser_,
                          [self = shared_from_this()](error_code error, std::size_t) {
                              if (error) return self->refuseUnread(error);
                              self->dispatch();
                          });
    }

    // A body over the limit gets 413 at once, a malformed message a bare 400; a connection that broke
    // or ran out of time gets nothing.
    void refuseUnread(error_code error) {
        if (error == bhttp::error::body_limit) {
            return write(invalidRequest(413, "Request body too large"), true);
        }
        if (error.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
            error != bhttp::error::end_of_stream && error != bhttp::error::partial_message) {
            return write({400, {}, {}}, true);
        }
        close();
    }

    void dispatch() {
        timer_.cancel();
        loop_.lifetime.begin();
        auto& message = parser_.get();
        HTTPRequestHead head{std::string(message.method_string()), std::string(message.target()), {}};
        for (const auto& field : message) head.headers.emplace_back(field.name_string(), field.value());
        auto call = [self = shared_from_this(), head = std::move(head), body = std::move(message.body()),
                     work = asio::make_work_guard(loop_.io)](std::stop_token) mutable {
            HTTPExchangeResponse response = self->loop_.server.respond(head, std::move(body));
            auto& io = self->loop_.io;
            asio::post(io, [self = std::move(self), response = std::move(response)]() mutable {
                self->write(std::move(response), false);
                self->loop_.lifetime.end();
            });
        };
        if (!loop_.calls.submit(std::move(call), std::stop_source())) {
            write(busyResponse(), false);
            loop_.lifetime.end();
        }
    }

    // unread: the request was not read to its end, so the peer may still be sending. Closing then
    // would reset the connection and could destroy the response before the peer reads it; instead
    // the sending side is shut and what arrives is read and dropped until the peer closes or time is up.
    void write(HTTPExchangeResponse response, bool unread) {
        if (!socket_.is_open()) return;
        response_.version(11);
        response_.result(static_cast<unsigned>(response.status));
        for (const auto& [name, value] : response.headers) {
            if (equalsIgnoringCase(name, "content-length") || equalsIgnoringCase(name, "connection"))
                continue;
            response_.insert(name, value);
        }
        response_.body() = std::move(response.body);
        response_.set(bhttp::field::content_length, std::to_string(response_.body().size()));
        response_.set(bhttp::field::connection, "close");
        closeAfter(loop_.limits.writeTime);
        bhttp::async_write(socket_, response_,
                           [self = shared_from_this(), unread](error_code error, std::size_t) {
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
    beast::flat_buffer buffer_;
    bhttp::request_parser<bhttp::string_body> parser_;
    bhttp::response<bhttp::string_body> response_;
    std::array<char, 4096> scratch_{};
};

class Listener {
  public:
    Listener(Loop& loop, tcp::acceptor& acceptor)
        : loop_(loop), acceptor_(acceptor), pause_(loop.io), signals_(loop.io) {
        if (!loop.limits.stopOnSignals) return;
        signals_.add(SIGTERM);
        signals_.add(SIGINT);
        signals_.async_wait([this](error_code error, int) {
            if (error) return;
            error_code ignored;
            acceptor_.close(ignored);
        });
    }

    void accept() {
        acceptor_.async_accept([this](error_code error, tcp::socket socket) {
            // A connection accepted just as the idle exit closed the listener is still served.
            if (!error) std::make_shared<Connection>(std::move(socket), loop_)->start();
            if (!acceptor_.is_open() || error == asio::error::operation_aborted) {
                // Nothing else may keep the loop running once the listener is closed.
                loop_.lifetime.closed();
                signals_.cancel();
                pause_.cancel();
                return;
            }
            if (!error) return accept();
            pause_.expires_after(acceptRetryPause);
            pause_.async_wait([this](error_code waited) {
                if (!waited) accept();
            });
        });
    }

  private:
    Loop& loop_;
    tcp::acceptor& acceptor_;
    asio::steady_timer pause_;
    asio::signal_set signals_;
};

}  // namespace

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
    platform::CallExecutor calls({.maxCalls = limits.maxExchanges});
    Loop loop{*this, limits, io, lifetime, calls};
    Listener accepting(loop, acceptor);
    accepting.accept();
    io.run();
}

HTTPExchangeResponse LocalMCPHTTPServer::respond(const HTTPRequestHead& head, std::string body) const {
    if (head.target != path) return invalidRequest(404, "Unknown path");
    if (!isExactlyOne(valuesOf(head.headers, "Host"), allowedHost_))
        return invalidRequest(421, "Host not allowed");
    if (const auto origins = valuesOf(head.headers, "Origin");
        !origins.empty() && !isExactlyOne(origins, allowedOrigin_)) {
        return invalidRequest(403, "Origin not allowed");
    }
    if (!isAuthorized(head.headers)) {
        HTTPExchangeResponse response = invalidRequest(401, "Invalid local access token");
        response.headers.emplace_back("WWW-Authenticate", "Bearer");
        return response;
    }
    if (head.method == "POST" && isMalformedRequest(body))
        return invalidRequest(400, "Invalid JSON-RPC request");

    const HTTPExchangeRequest request{head.method, std::string(path), exchangeHeaders(head.headers),
                                      std::move(body)};
    try {
        return exchange_(request);
    } catch (...) {
        return errorResponse(500, mcp::ErrorCode::internalError,
                             "Internal error: MCP could not handle the request");
    }
}

bool LocalMCPHTTPServer::isAuthorized(const HTTPHeaders& headers) const {
    const std::vector<std::string_view> values = valuesOf(headers, "Authorization");
    if (values.size() != 1 || !values.front().starts_with(bearerPrefix)) return false;
    std::string token;
    try {
        token = MCPHTTPToken::load(tokenFile_);
    } catch (...) {
        return false;
    }
    const std::string_view presented = values.front().substr(bearerPrefix.size());
    // The length is no secret (always 64); the bytes are compared without stopping at a difference.
    return presented.size() == token.size() &&
           CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

}  // namespace qivo::http
