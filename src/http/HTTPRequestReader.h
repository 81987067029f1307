// HTTPRequestReader: the one request of a connection, read from its bytes as they arrive, in any
// pieces, with no socket of its own (the connection feeds it; so can a test or a fuzzer). The head is
// judged by the server's admission (path, Host, Origin, token) before any of the body is read, so an
// unadmitted client never makes it hold a body beyond what came with its head; a request that came
// whole is passed on with its admission still to make (`toAdmit`), the same checks in the same order. Only
// the head's fields count: a chunked trailer is parsed and dropped. Also builds the wire form of a response.
// Thread rules: one reader per connection, used by one thread at a time.
// Failures: none thrown. Every malformed or oversized input, and every failure inside the parser
// (memory included), ends in `Step::refuse` with a response: 400 for a malformed message, 431 for a
// head over its limit, 413 for a body over its limit, or the admission's refusal.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "http/LocalMCPHTTPServer.h"

namespace qivo::http {

class HTTPRequestReader {
  public:
    enum class Step {
        read,          // more bytes are needed
        sendContinue,  // the head was admitted and asks for "100 Continue" before its body; then read
        refuse,        // answer `refusal()` and stop reading
        complete,      // `head()` and `body()` hold the whole request, admitted unless `toAdmit()`
        abandon,       // the peer ended the connection before its request did: nothing to answer
    };

    HTTPRequestReader(const LocalMCPHTTPServer& server, const HTTPLimits& limits);
    HTTPRequestReader(const HTTPRequestReader&) = delete;
    HTTPRequestReader& operator=(const HTTPRequestReader&) = delete;
    ~HTTPRequestReader();

    // Room for the next bytes from the peer, then how many of them arrived.
    boost::asio::mutable_buffer prepare();
    void commit(std::size_t count);
    // The same for bytes at hand.
    void append(std::string_view bytes);

    // Parses what has arrived. After `refuse`, `complete` or `abandon` it changes nothing.
    Step advance();
    // The peer has sent all it will send.
    Step end();

    // The head has passed the server's admission.
    bool admitted() const noexcept { return headJudged_ && !deferred_ && final_ != Step::refuse; }
    // The request came whole with its head, and its admission is left to `respond` off the loop.
    bool toAdmit() const noexcept { return deferred_; }
    // Meaningful once the head has been parsed.
    const HTTPRequestHead& head() const noexcept;
    bool isHeadMethod() const noexcept;
    std::string& body() noexcept;
    HTTPExchangeResponse& refusal() noexcept { return refusal_; }

  private:
    class Parser;

    Step refuse(HTTPExchangeResponse response);
    Step refuseMalformed(int status);
    Step parseHead();
    Step afterHead();
    Step parse();

    const LocalMCPHTTPServer& server_;
    const HTTPLimits& limits_;
    boost::beast::flat_buffer buffer_;
    std::unique_ptr<Parser> parser_;
    HTTPExchangeResponse refusal_;
    std::optional<Step> final_;
    bool headJudged_ = false;
    bool deferred_ = false;
    std::size_t scanned_ = 0;  // bytes already searched for the head's end
};

// The response as it goes out: HTTP/1.1, its own Content-Length and "Connection: close" replacing any
// sent by the exchange; to a HEAD request the head alone, with the length the body would have.
boost::beast::http::response<boost::beast::http::string_body> wireResponse(HTTPExchangeResponse response,
                                                                           bool headOnly);

}  // namespace qivo::http
