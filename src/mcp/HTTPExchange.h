// HTTPExchange: MCP over stateless HTTP, one request in, one response out, no session. A POST whose
// body holds a request is answered 200 with the JSON-RPC response (errors included); one holding a
// notification or a response gets 202 with no body. Other methods get 405 with "Allow: POST"; an
// Accept that rules out JSON 406; a media type other than application/json 415; an
// MCP-Protocol-Version we do not speak 400, as does a body that is no JSON-RPC message.
// The caller (the local HTTP server) has done its own checks (path, Host, Origin, token, body size).
// Thread rules: plain values and a function of them; concurrent exchanges are independent.
// Failures: `respondHTTP` throws std::runtime_error when a request produced no response (cancelled).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/MCPServer.h"

namespace qivo::mcp {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

struct HTTPExchangeRequest {
    std::string method;   // "POST", "GET", ...
    std::string target;   // the path
    HTTPHeaders headers;  // names in any case; repeated names may come joined with ", "
    std::string body;
    // The body as the caller decoded it, so that it is not decoded twice; absent when not decoded.
    std::optional<AgentJSON> decoded = std::nullopt;

    // The value of the first header of that name, compared without case.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HTTPExchangeResponse {
    int status = 200;
    HTTPHeaders headers;
    std::string body;

    std::optional<std::string_view> header(std::string_view name) const;
};

HTTPExchangeResponse respondHTTP(const MCPServer& server, const HTTPExchangeRequest& request);

}  // namespace qivo::mcp
