// The bytes one client sends on a connection, read by the server's request reader as the connection
// reads them, through the real parser, the server's admission and answer, with an exchange that
// echoes. The same bytes are fed whole, a byte at a time and in pieces of sizes drawn from the input:
// nothing throws, and the outcome (the answer, and what reached the exchange) is the same however the
// bytes were split. A refusal has one of the refusal statuses and never reaches the
// exchange; an admitted request carries exactly one right Host and token, keeps its head within the
// limit and its body within its own; every answer goes out as HTTP/1.1 with its own Content-Length
// and "Connection: close", to HEAD without a body.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/write.hpp>

#include "FuzzCheck.h"
#include "http/HTTPRequestReader.h"
#include "http/LocalMCPHTTPServer.h"

namespace {

using namespace qivo;
using namespace qivo::http;
using qivo::fuzz::require;
using Step = HTTPRequestReader::Step;

constexpr std::uint16_t port = 8080;
constexpr std::string_view token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Byte-at-a-time reading is quadratic in the parser's rescans; longer inputs get the other splits.
constexpr std::size_t singleBytesUpTo = 8192;

// Small, so that inputs of a few kilobytes reach them.
HTTPLimits smallLimits() {
    HTTPLimits limits;
    limits.headBytes = 2048;
    limits.bodyBytes = 2048;
    return limits;
}

std::filesystem::path tokenFile() {
    char folder[] = "/tmp/qivo-fuzz-http-XXXXXX";
    require(::mkdtemp(folder) != nullptr);
    const std::filesystem::path file = std::filesystem::path(folder) / "token";
    std::ofstream(file) << token;
    std::filesystem::permissions(file,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return file;
}

int exchanged = 0;

const LocalMCPHTTPServer& server() {
    static const LocalMCPHTTPServer value(port, tokenFile(), [](const HTTPExchangeRequest& request) {
        ++exchanged;
        return HTTPExchangeResponse{
            200,
            {{"Content-Type", "application/json"}, {"content-length", "1"}, {"Connection", "keep-alive"}},
            request.body};
    });
    return value;
}

struct Outcome {
    Step step = Step::read;
    int status = 0;
    HTTPRequestHead head;
    std::string body;
    int exchanges = 0;
    bool headOnly = false;
    HTTPExchangeResponse response;

    // What the client sees and what reached the exchange. Whether the head was admitted on its own or
    // with the body that came with it, and whether "100 Continue" was sent, depend on the pieces.
    bool operator==(const Outcome& other) const {
        return (step == Step::abandon) == (other.step == Step::abandon) && status == other.status &&
               response.body == other.response.body && exchanges == other.exchanges &&
               (exchanges == 0 || (head.method == other.head.method && head.target == other.head.target &&
                                   head.headers == other.head.headers && body == other.body));
    }
};

// Piece sizes: 0 gives everything at once, 1 a byte at a time, otherwise drawn from seed.
Outcome read(std::string_view bytes, std::uint32_t seed, const HTTPLimits& limits) {
    HTTPRequestReader reader(server(), limits);
    Outcome outcome;
    const int before = exchanged;
    std::size_t at = 0;
    Step step = Step::read;
    while (step == Step::read || step == Step::sendContinue) {
        if (step == Step::sendContinue) {
            step = reader.advance();
            continue;
        }
        if (at == bytes.size()) {
            step = reader.end();
            break;
        }
        std::size_t piece = bytes.size();
        if (seed == 1) {
            piece = 1;
        } else if (seed != 0) {
            seed = seed * 1103515245u + 12345u;
            piece = (seed >> 16) % 300 + 1;
        }
        piece = std::min(piece, bytes.size() - at);
        reader.append(bytes.substr(at, piece));
        at += piece;
        step = reader.advance();
    }
    outcome.step = step;
    // Once finished, it stays finished.
    require(reader.advance() == step && reader.end() == step);
    if (step == Step::abandon) return outcome;
    outcome.head = reader.head();
    outcome.headOnly = reader.isHeadMethod();
    if (step == Step::complete) {
        require(reader.admitted() != reader.toAdmit());
        outcome.body = reader.body();
        outcome.response = reader.toAdmit() ? server().respond(reader.head(), std::move(reader.body()))
                                            : server().answer(reader.head(), std::move(reader.body()));
    } else {
        // After admission only the body can be refused: malformed or too large.
        require(!reader.admitted() || reader.refusal().status == 400 || reader.refusal().status == 413);
        outcome.response = reader.refusal();
    }
    outcome.status = outcome.response.status;
    outcome.exchanges = exchanged - before;
    return outcome;
}

void checkAdmitted(const Outcome& outcome, const HTTPLimits& limits) {
    require(outcome.head.target == LocalMCPHTTPServer::path);
    std::size_t hosts = 0;
    std::size_t tokens = 0;
    std::size_t headBytes = 0;
    for (const auto& [name, value] : outcome.head.headers) {
        headBytes += name.size() + value.size();
        if (boost::beast::iequals(name, "host")) {
            ++hosts;
            require(value == "127.0.0.1:" + std::to_string(port));
        }
        if (boost::beast::iequals(name, "authorization")) {
            ++tokens;
            require(value == "Bearer " + std::string(token));
        }
    }
    require(hosts == 1 && tokens == 1);
    // A transfer coding is read only when the last one is chunked.
    std::optional<std::string_view> codings;
    for (const auto& [name, value] : outcome.head.headers) {
        if (boost::beast::iequals(name, "transfer-encoding")) codings = value;
    }
    if (codings) {
        const std::size_t last = codings->find_last_of(',');
        std::string_view final = codings->substr(last == std::string_view::npos ? 0 : last + 1);
        while (!final.empty() && (final.front() == ' ' || final.front() == '\t')) final.remove_prefix(1);
        while (!final.empty() && (final.back() == ' ' || final.back() == '\t')) final.remove_suffix(1);
        require(boost::beast::iequals(final, "chunked"));
    }
    require(headBytes <= limits.headBytes);
    require(outcome.body.size() <= limits.bodyBytes);
}

void checkWire(const Outcome& outcome) {
    std::ostringstream wire;
    wire << wireResponse(outcome.response, outcome.headOnly);
    const std::string text = wire.str();
    require(text.starts_with("HTTP/1.1 " + std::to_string(outcome.status) + " "));
    const std::size_t end = text.find("\r\n\r\n");
    require(end != std::string::npos);
    const std::string_view head(text.data(), end + 2);
    require(head.find("\r\nConnection: close\r\n") != std::string_view::npos);
    require(head.find("\r\nContent-Length: " + std::to_string(outcome.response.body.size()) + "\r\n") !=
            std::string_view::npos);
    const std::string_view body = std::string_view(text).substr(end + 4);
    require(outcome.headOnly ? body.empty() : body == outcome.response.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const HTTPLimits limits = smallLimits();
    static const std::set<int> refusals{400, 401, 403, 404, 413, 421, 431, 503};
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const Outcome whole = read(bytes, 0, limits);
    if (size <= singleBytesUpTo) require(read(bytes, 1, limits) == whole);
    std::uint32_t seed = 2;
    for (const char byte : bytes.substr(0, 16)) seed = seed * 31u + static_cast<unsigned char>(byte);
    require(read(bytes, seed | 2u, limits) == whole);

    if (whole.step == Step::abandon) {
        require(whole.exchanges == 0);
        return 0;
    }
    if (whole.exchanges == 1) {
        checkAdmitted(whole, limits);
    } else {
        require(whole.exchanges == 0 && refusals.contains(whole.status));
    }
    checkWire(whole);
    return 0;
}
