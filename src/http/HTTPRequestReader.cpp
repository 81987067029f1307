#include "http/HTTPRequestReader.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace qivo::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// Bytes asked of the socket per read.
constexpr std::size_t readSize = 16 * 1024;

}  // namespace

// Keeps the request line, the head's fields as sent and the body; trailer fields are parsed (so a
// malformed trailer is still an error) and dropped.
class HTTPRequestReader::Parser : public bhttp::basic_parser<true> {
  public:
    HTTPRequestHead head;
    std::string body;
    int version = 0;

  private:
    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int received,
                         error_code&) override {
        version = received;
        head.method.assign(method.data(), method.size());
        head.target.assign(target.data(), target.size());
    }
    void on_response_impl(int, beast::string_view, int, error_code& ec) override {
        ec = bhttp::error::bad_version;
    }
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                       error_code&) override {
        if (is_header_done()) return;
        head.headers.emplace_back(std::string(name.data(), name.size()),
                                  std::string(value.data(), value.size()));
    }
    void on_header_impl(error_code& ec) override {
        // A transfer coding other than a final "chunked" leaves the body's length unknown; a length
        // given beside it must not be trusted instead. The parser itself reads past bytes it does not
        // know in the list, so the last coding is taken as written.
        std::optional<std::string_view> codings;
        for (const auto& [name, value] : head.headers) {
            if (bhttp::string_to_field(name) == bhttp::field::transfer_encoding) codings = value;
        }
        if (codings && (!chunked() || !endsInChunked(*codings))) ec = bhttp::error::bad_transfer_encoding;
    }
    static bool endsInChunked(std::string_view codings) {
        const std::size_t comma = codings.find_last_of(',');
        std::string_view last = codings.substr(comma == std::string_view::npos ? 0 : comma + 1);
        while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
        while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
        return beast::iequals(last, "chunked");
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
        if (length) body.reserve(static_cast<std::size_t>(*length));
    }
    std::size_t on_body_impl(beast::string_view bytes, error_code&) override {
        body.append(bytes.data(), bytes.size());
        return bytes.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes, error_code& ec) override {
        return on_body_impl(bytes, ec);
    }
    void on_finish_impl(error_code&) override {}
};

HTTPRequestReader::HTTPRequestReader(const LocalMCPHTTPServer& server, const HTTPLimits& limits)
    : server_(server), limits_(limits), parser_(std::make_unique<Parser>()) {
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.headBytes, UINT32_MAX)));
    // The body's limit applies once the head has been admitted; see afterHead.
    parser_->body_limit(boost::none);
}

HTTPRequestReader::~HTTPRequestReader() = default;

boost::asio::mutable_buffer HTTPRequestReader::prepare() {
    return buffer_.prepare(readSize);
}

void HTTPRequestReader::commit(std::size_t count) {
    buffer_.commit(count);
}

void HTTPRequestReader::append(std::string_view bytes) {
    const auto room = buffer_.prepare(bytes.size());
    std::copy(bytes.begin(), bytes.end(), static_cast<char*>(room.data()));
    buffer_.commit(bytes.size());
}

const HTTPRequestHead& HTTPRequestReader::head() const noexcept {
    return parser_->head;
}

bool HTTPRequestReader::isHeadMethod() const noexcept {
    return parser_->head.method == "HEAD";
}

std::string& HTTPRequestReader::body() noexcept {
    return parser_->body;
}

HTTPRequestReader::Step HTTPRequestReader::refuse(HTTPExchangeResponse response) {
    refusal_ = std::move(response);
    final_ = Step::refuse;
    return Step::refuse;
}

HTTPRequestReader::Step HTTPRequestReader::refuseMalformed(int status) {
    return refuse({status, {}, {}});
}

HTTPRequestReader::Step HTTPRequestReader::advance() {
    if (final_) return *final_;
    try {
        return parse();
    } catch (...) {
        // Out of memory inside the parser, say: this request is lost, the server is not.
        return refuseMalformed(400);
    }
}

HTTPRequestReader::Step HTTPRequestReader::parse() {
    for (;;) {
        if (!parser_->is_header_done()) {
            const Step step = parseHead();
            if (step != Step::read || !parser_->is_header_done()) return step;
        }
        if (!headJudged_) {
            headJudged_ = true;
            if (const Step step = afterHead(); step != Step::read) return step;
        }
        if (parser_->is_done()) {
            final_ = Step::complete;
            return Step::complete;
        }
        // The parser is never shown more than the head's limit at once, so a chunk line or a trailer
        // it must hold whole is bounded as the head is, however the bytes arrived.
        error_code error;
        const std::size_t used = parser_->put(boost::asio::buffer(buffer_.data(), limits_.headBytes), error);
        buffer_.consume(used);
        if (error == bhttp::error::body_limit) return refuse(refusalResponse(413, "Request body too large"));
        if (error && error != bhttp::error::need_more) return refuseMalformed(400);
        if (used == 0) break;
    }
    if (buffer_.size() >= limits_.headBytes) return refuseMalformed(400);
    return Step::read;
}

// The parser would judge the first lines of a head as they come, and how far it looks past a line
// depends on how the bytes were split; so it is shown the whole head at once, up to and including the
// empty line that ends it, and a head it cannot finish then is malformed.
HTTPRequestReader::Step HTTPRequestReader::parseHead() {
    static constexpr std::string_view ending = "\r\n\r\n";
    const std::string_view arrived(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    const std::size_t from = scanned_ < ending.size() ? 0 : scanned_ - (ending.size() - 1);
    const std::size_t found = arrived.find(ending, from);
    if (found == std::string_view::npos && arrived.size() < limits_.headBytes) {
        scanned_ = arrived.size();
        return Step::read;
    }
    const bool ended = found != std::string_view::npos && found + ending.size() <= limits_.headBytes;
    const std::size_t shown = ended ? found + ending.size() : limits_.headBytes;
    error_code error;
    buffer_.consume(parser_->put(boost::asio::buffer(buffer_.data(), shown), error));
    if (error == bhttp::error::need_more) error = {};
    if (!error && parser_->is_header_done()) return Step::read;
    return refuseMalformed(ended && error != bhttp::error::header_limit ? 400 : 431);
}

HTTPRequestReader::Step HTTPRequestReader::afterHead() {
    const auto length = parser_->content_length();
    // A body within its limit that came with its head costs nothing more to hold: the whole request
    // goes on, and the same checks in the same order are made off the event loop.
    if (length && *length <= limits_.bodyBytes && *length <= buffer_.size()) {
        deferred_ = true;
        parser_->body_limit(limits_.bodyBytes);
        return Step::read;
    }
    if (std::optional<HTTPExchangeResponse> refused = server_.admit(parser_->head)) {
        return refuse(std::move(*refused));
    }
    if (length && *length > limits_.bodyBytes) return refuse(refusalResponse(413, "Request body too large"));
    parser_->body_limit(limits_.bodyBytes);
    if (parser_->is_done()) return Step::read;
    const auto expect = std::find_if(
        parser_->head.headers.begin(), parser_->head.headers.end(),
        [](const auto& field) { return bhttp::string_to_field(field.first) == bhttp::field::expect; });
    // Clients that wait for this before sending a large body would otherwise stall a second.
    if (parser_->version >= 11 && expect != parser_->head.headers.end() &&
        beast::iequals(expect->second, "100-continue")) {
        return Step::sendContinue;
    }
    return Step::read;
}

HTTPRequestReader::Step HTTPRequestReader::end() {
    if (final_) return *final_;
    final_ = Step::abandon;
    return Step::abandon;
}

bhttp::response<bhttp::string_body> wireResponse(HTTPExchangeResponse response, bool headOnly) {
    bhttp::response<bhttp::string_body> message;
    message.version(11);
    message.result(static_cast<unsigned>(response.status));
    for (auto& [name, value] : response.headers) {
        const bhttp::field known = bhttp::string_to_field(name);
        if (known == bhttp::field::content_length || known == bhttp::field::connection) continue;
        message.insert(name, value);
    }
    message.set(bhttp::field::content_length, std::to_string(response.body.size()));
    message.set(bhttp::field::connection, "close");
    if (!headOnly) message.body() = std::move(response.body);
    return message;
}

}  // namespace qivo::http
