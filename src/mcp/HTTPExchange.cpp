/*
 * Turns one HTTP request into one JSON-RPC exchange with the MCP server. The method, Accept,
 * Content-Type and protocol version are checked in that order, and the first failure decides the
 * status, before the body is parsed. Those refusals carry a JSON-RPC error with a null id. A
 * parsed request is answered with 200 and the server's text, while other messages get an empty
 * 202. No state is kept here between calls.
 */
#include "mcp/HTTPExchange.h"

#include <algorithm>
#include <stdexcept>

namespace qivo::mcp {

namespace {

// Maps only A to Z, whatever the locale; other bytes pass through unchanged.
char lowerASCII(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The sizes are compared first because std::equal takes no end for b and would read past a shorter
// one.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    // The last search can't fail here, since first has already found a character that is kept.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::optional<std::string_view> findHeader(const HTTPHeaders& headers, std::string_view name) {
    // When a header is repeated, the first one in the list wins.
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

// The media type of a Content-Type value or of one Accept range, without its parameters.
bool isMediaType(std::string_view value, std::string_view type) {
    // Without a semicolon find gives npos and substr keeps the whole value; "application/json;
    // charset=utf-8" is cut to "application/json".
    return equalsIgnoringCase(trim(value.substr(0, value.find(';'))), type);
}

bool acceptsJSON(std::optional<std::string_view> accept) {
    // No Accept header accepts anything.
    if (!accept) return true;
    std::string_view ranges = *accept;
    for (;;) {
        const auto comma = ranges.find(',');
        const std::string_view range = ranges.substr(0, comma);
        if (isMediaType(range, "application/json") || isMediaType(range, "application/*") ||
            isMediaType(range, "*/*")) {
            return true;
        }
        if (comma == std::string_view::npos) return false;
        ranges.remove_prefix(comma + 1);
    }
}

HTTPExchangeResponse jsonResponse(int status, std::string body) {
    return {status, {{"Content-Type", "application/json"}}, std::move(body)};
}

HTTPExchangeResponse refusal(int status, int code, std::string_view message) {
    return jsonResponse(status, errorTextWithNullId(code, message));
}

}  // namespace

std::optional<std::string_view> HTTPExchangeRequest::header(std::string_view name) const {
    return findHeader(headers, name);
}

std::optional<std::string_view> HTTPExchangeResponse::header(std::string_view name) const {
    return findHeader(headers, name);
}

HTTPExchangeResponse respondHTTP(const MCPServer& server, const HTTPExchangeRequest& request) {
    if (request.method != "POST") {
        HTTPExchangeResponse response =
            refusal(405, ErrorCode::invalidRequest, "Invalid Request: Method not allowed");
        response.headers.emplace_back("Allow", "POST");
        return response;
    }
    if (!acceptsJSON(request.header("Accept"))) {
        return refusal(406, ErrorCode::invalidRequest, "Invalid Request: Accept must allow application/json");
    }
    const auto contentType = request.header("Content-Type");
    if (!contentType || !isMediaType(*contentType, "application/json")) {
        return refusal(415, ErrorCode::invalidRequest,
                       "Invalid Request: Content-Type must be application/json");
    }
    // A missing version header is let through; only a version that is present and unsupported is
    // refused.
    if (const auto version = request.header("MCP-Protocol-Version");
        version && !MCPServer::supportsProtocolVersion(trim(*version))) {
        return refusal(400, ErrorCode::invalidRequest, "Invalid Request: Unsupported protocol version");
    }

    Message message;
    try {
        message = request.decoded ? parseMessage(*request.decoded, request.body) : parseMessage(request.body);
    } catch (const ProtocolError& error) {
        // With a readable id the client is waiting for this answer; without one there is nobody to answer.
        if (error.id()) return jsonResponse(200, errorText(error.id(), error.code(), error.message()));
        return refusal(400, error.code(), error.message());
    }
    if (message.kind != Message::Kind::request) {
        // A notification has no reply to carry an error, so whatever notify throws is dropped and
        // the 202 still goes out.
        if (message.kind == Message::Kind::notification) {
            try {
                server.notify(message);
            } catch (...) {
            }
        }
        return {202, {}, {}};
    }
    std::optional<std::string> response = server.respond(message, {});
    // A request that yields no response leaves as an exception, so the caller must be ready to
    // catch it.
    if (!response) throw std::runtime_error("The request ended without a response");
    return jsonResponse(200, std::move(*response));
}

}  // namespace qivo::mcp
