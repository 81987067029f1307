// LocalMCPHTTPServer: MCP over HTTP/1.1 at "/mcp" on the loopback socket handed over by the service
// manager. The head of every request is admitted first (path, Host "127.0.0.1:<port>", Origin, the
// bearer token read afresh from the token file), before its body is read; then the body (within its
// limit) gets a JSON-RPC sanity check and the request is passed to the MCP exchange. Each connection
// carries one request and is closed after its response; at most `maxConnections` are served at once,
// later ones wait in the listen backlog.
// `run` serves until HTTPIdleLifetime closes the listener after the idle time, or a stop signal does;
// nothing a client sends ends it (a malformed or oversized request ends its own connection, with 400,
// 431 or 413).
// Thread rules: `loopThreads` event loops. The first accepts, owns the lifetime and the bound, and hands
// each connection to the loops in turn; a connection's loop owns its reading and deadlines. Each `answer`
// runs on a thread of its own from the RequestDispatcher (a waiting call holds up no other), which then
// has the connection to itself: it writes the response when the socket takes it at once, and otherwise
// hands the rest back to the connection's loop. Nothing waits on a loop, so beyond its bounds (calls
// running, answers not yet written) a request gets 503 with Retry-After. The server value itself is
// immutable and shared by all requests. Failures: `run` and `serve` throw std::system_error when the
// socket cannot be activated or used; `admit`, `answer`, `respond` and `authorization` never fail (a
// failing exchange becomes a 500 response, a token file that cannot be read for another reason than its
// absence or content 503).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/HTTPExchange.h"

namespace qivo::http {

using mcp::HTTPExchangeRequest;
using mcp::HTTPExchangeResponse;
using mcp::HTTPHeaders;

// Method, request target and headers as received: names as sent, repeated ones apart, in order.
struct HTTPRequestHead {
    std::string method;
    std::string target;
    HTTPHeaders headers;
};

// Every limit of a connection; tests use small ones.
struct HTTPLimits {
    std::size_t bodyBytes = 2'000'000;  // decimal, not 2 MiB; one byte more gets 413
    std::size_t headBytes = 64 * 1024;
    std::chrono::nanoseconds requestTime = std::chrono::seconds(10);  // from opening to the request's end
    std::chrono::nanoseconds writeTime = std::chrono::seconds(10);
    std::size_t maxExchanges = 512;  // in flight at once; beyond it 503 with Retry-After
    // Served at once; beyond it new connections wait in the listen backlog. Well below the
    // descriptor limit, which the files and bridge connections of the exchanges share.
    std::size_t maxConnections = 128;
    // Event-loop threads; connections are handed to them in turn. An idle one costs a thread, no core.
    std::size_t loopThreads = 4;
    // SIGTERM and SIGINT end serving as the idle exit does: requests in progress are still answered.
    bool stopOnSignals = false;
};

// The JSON-RPC error response of a refused request: "Invalid Request: " + message.
HTTPExchangeResponse refusalResponse(int status, std::string_view message);

class LocalMCPHTTPServer {
  public:
    // May run on any thread and take as long as the call; a throw becomes a 500 response.
    using Exchange = std::function<HTTPExchangeResponse(const HTTPExchangeRequest&)>;

    static constexpr std::string_view path = "/mcp";

    LocalMCPHTTPServer(std::uint16_t port, std::filesystem::path tokenFile, Exchange exchange);

    // Activates the socket of that name and serves it until the idle exit.
    static void run(std::string_view socketName, const std::filesystem::path& tokenFile, int idleSeconds,
                    Exchange exchange);

    // Serves the listening descriptor, which it then owns, until the idle exit.
    void serve(int listener, std::chrono::nanoseconds idle, const HTTPLimits& limits = {}) const;

    // The checks of the head, in order: path, Host, Origin, token. None when admitted.
    std::optional<HTTPExchangeResponse> admit(const HTTPRequestHead& head) const;
    // The rest for an admitted request: the JSON-RPC sanity check and the exchange.
    HTTPExchangeResponse answer(const HTTPRequestHead& head, std::string body) const;
    // Both, for one complete request.
    HTTPExchangeResponse respond(const HTTPRequestHead& head, std::string body) const;

    enum class Authorization { granted, refused, unavailable };
    // Exactly one "Authorization: Bearer <token>" whose token equals the token file's, compared in
    // constant time. A token file that is missing or breaks its rules refuses; one that cannot be read
    // for another reason (out of descriptors, say) leaves the question open: unavailable.
    Authorization authorization(const HTTPHeaders& headers) const;
    bool isAuthorized(const HTTPHeaders& headers) const {
        return authorization(headers) == Authorization::granted;
    }

    std::uint16_t port() const noexcept { return port_; }

  private:
    std::uint16_t port_;
    std::filesystem::path tokenFile_;
    Exchange exchange_;
    std::string allowedHost_;
    std::string allowedOrigin_;
};

}  // namespace qivo::http
