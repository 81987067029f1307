/*
 * Turns JSON-RPC text into `Message` values, writes replies back as compact text, and recovers an
 * id from text that is not parsed whole. The one-argument `parseMessage` decodes and hands over to
 * the other overload, which sorts messages by which members are present and reads the id early so
 * that refusals can carry it. `RequestId::read` returns to the raw text only when a double may
 * have lost digits. `MessageIdScanner` takes the pieces in order, keeps its state between them,
 * and its `id` puts what was captured through the same `read`.
 */
#include "mcp/JSONRPC.h"

#include <cmath>
#include <iterator>
#include <string>

#include <simdjson.h>

#include "json/ParserBuffers.h"

namespace qivo::mcp {

namespace {

namespace od = simdjson::ondemand;

constexpr double exactIntegerLimit = 9007199254740992.0;  // 2^53: beyond it a double skips integers

// The raw token simdjson returns may run on through the whitespace after it, which would make a
// valid integer fail `isIntegerText`.
std::string_view trimRight(std::string_view text) {
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

using PathIterator = std::initializer_list<std::string_view>::const_iterator;

// The raw text of the member at the path. Of repeated keys the last one counts, as in AgentJSON.
std::optional<std::string> rawMember(od::object& object, PathIterator key, PathIterator end) {
    // Walks one object level and calls itself for the next path element. A parse error at any
    // point gives none, even if a match was already found.
    std::optional<std::string> found;
    for (auto field : object) {
        od::field member;
        std::string_view name;
        if (std::move(field).get(member) || member.unescaped_key().get(name)) return std::nullopt;
        if (name != *key) continue;
        // A later duplicate replaces the earlier one even when it leads nowhere: in
        // {"a":{"id":1},"a":2} the path a, id finds nothing.
        found.reset();
        if (std::next(key) == end) {
            found = std::string(trimRight(member.value().raw_json_token()));
        } else {
            od::object inner;
            if (member.value().get_object().get(inner)) continue;
            found = rawMember(inner, std::next(key), end);
        }
    }
    return found;
}

std::optional<std::string> rawMember(std::string_view text, std::initializer_list<std::string_view> path) {
    thread_local od::parser parser;
    json::ParserLease<od::parser> lease(parser);
    // simdjson reads past the end of its input, hence the padded copy. It has to outlive the
    // document, so the result is returned as an owned string.
    simdjson::padded_string padded(text);
    od::document document;
    od::object root;
    if (parser.iterate(padded).get(document) || document.get_object().get(root)) return std::nullopt;
    return rawMember(root, path.begin(), path.end());
}

// Accepts an optional minus and then digits only, so "-", "1.0" and "1e20" all fail.
bool isIntegerText(std::string_view text) {
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Being noreturn, it lets `parseMessage` dereference pointers and move the id on the assumption
// that a failed check ends there.
[[noreturn]] void invalid(std::string_view detail, std::optional<RequestId> id = std::nullopt) {
    throw ProtocolError(ErrorCode::invalidRequest, "Invalid Request: " + std::string(detail), std::move(id));
}

void appendErrorObject(std::string& out, int code, std::string_view message) {
    out += "{\"code\":";
    out += std::to_string(code);
    out += ",\"message\":";
    AgentJSON(message).appendText(out);
    out += '}';
}

}  // namespace

// A string id is written anew from its decoded value. A whole number below the limit is
// normalised, so 1.0 becomes 1 and 1e3 becomes 1000; from the limit up only plain digits are
// accepted, so 1e20 is refused.
std::optional<RequestId> RequestId::read(const AgentJSON& value, std::string_view messageText,
                                         std::initializer_list<std::string_view> path) {
    if (const std::string* text = value.string()) return string(*text);
    std::optional<double> number = value.number();
    if (!number || std::trunc(*number) != *number) return std::nullopt;
    // The comparison is strict because 9007199254740993 rounds to 9007199254740992 as a double: a
    // value equal to the limit may already be wrong and must be read from the text.
    if (std::fabs(*number) < exactIntegerLimit) return integer(static_cast<std::int64_t>(*number));
    std::optional<std::string> raw = rawMember(messageText, path);
    if (!raw || !isIntegerText(*raw)) return std::nullopt;
    return RequestId(std::move(*raw));
}

RequestId RequestId::string(std::string_view text) {
    return RequestId(AgentJSON(text).text());
}

RequestId RequestId::integer(std::int64_t n) {
    return RequestId(std::to_string(n));
}

Message parseMessage(std::string_view text) {
    AgentJSON value;
    try {
        value = AgentJSON::decode(text);
    } catch (const JSONParseError&) {
        // Nothing was decoded, so this error carries no id.
        throw ProtocolError(ErrorCode::parseError, "Parse error");
    }
    return parseMessage(value, text);
}

Message parseMessage(const AgentJSON& value, std::string_view text) {
    if (value.array() != nullptr) invalid("batches are not supported");
    const JSONObject* object = value.object();
    if (object == nullptr) invalid("a message is a JSON object");

    // The pointer separates an absent id from a null one: absent makes a notification, while null
    // goes on to be refused as a bad id.
    const AgentJSON* idValue = object->find("id");
    const std::string* method = value["method"].string();
    // Kept apart from `method` because a member such as "method":5 is present but not a string,
    // and has to be refused rather than taken for a response.
    const bool hasMethod = object->contains("method");
    const bool answers = object->contains("result") || object->contains("error");
    const std::string* version = value["jsonrpc"].string();
    const bool versionValid = version != nullptr && *version == "2.0";
    // A null params reads as none: nothing is lost, and some clients write it.
    const AgentJSON& params = value["params"];
    const bool paramsValid = params.isNull() || params.object() != nullptr;

    Message message;
    if (!hasMethod) {
        // We send no requests, so any response is stray.
        if (answers) return message;
        invalid("method must be a string",
                idValue != nullptr ? RequestId::read(*idValue, text, {"id"}) : std::nullopt);
    }
    if (idValue == nullptr) {
        if (method == nullptr) invalid("method must be a string");
        // A notification breaking one of these rules keeps the default kind, ignored, so no error
        // is raised for it.
        if (versionValid && paramsValid && !answers) {
            message.kind = Message::Kind::notification;
            message.method = *method;
            message.params = params;
        }
        return message;
    }

    // Read before the other checks so that each later refusal names the request it answers.
    std::optional<RequestId> id = RequestId::read(*idValue, text, {"id"});
    if (!id) invalid("id must be a string or an integer");
    if (!versionValid) invalid("jsonrpc must be \"2.0\"", std::move(id));
    if (method == nullptr) invalid("method must be a string", std::move(id));
    if (answers) invalid("a request has no result or error", std::move(id));
    if (!paramsValid) invalid("params must be an object", std::move(id));
    message.kind = Message::Kind::request;
    message.id = std::move(id);
    message.method = *method;
    message.params = params;
    return message;
}

namespace {

// Longer keys cannot be "id", however escaped; longer values are no id a client would send.
constexpr std::size_t maxScannedKeyBytes = 64;
constexpr std::size_t maxScannedIdBytes = 1024;

bool isJSONSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Stores at most one byte past the limit. That extra byte marks the text as too long while memory
// stays bounded however long the input is.
void keep(std::string& text, char c, std::size_t limit) {
    if (text.size() <= limit) text += c;
}

}  // namespace

void MessageIdScanner::startString() {
    inString_ = true;
    // Deeper strings only need their end found; keys and ids count at depth 1 alone.
    if (depth_ != 1) return;
    if (expect_ == Expect::key) {
        capturingKey_ = true;
        key_ = "\"";
    } else if (expect_ == Expect::value && keyIsId_) {
        capturingValue_ = true;
        value_ = "\"";
    }
}

void MessageIdScanner::endString() {
    inString_ = false;
    if (capturingKey_) {
        capturingKey_ = false;
        key_ += '"';
        keyIsId_ = false;
        if (key_.size() <= maxScannedKeyBytes) {
            try {
                keyIsId_ = AgentJSON::decode(key_) == AgentJSON("id");
            } catch (const JSONParseError&) {
            }
        }
        expect_ = Expect::colon;
    } else if (capturingValue_) {
        capturingValue_ = false;
        value_ += '"';
        // An over-long id is stored as empty text instead of being skipped, so it still overrides
        // an earlier id.
        idText_ = value_.size() <= maxScannedIdBytes ? value_ : std::string();
        expect_ = Expect::comma;
    } else if (depth_ == 1 && expect_ == Expect::value) {
        expect_ = Expect::comma;
    }
}

// A number or literal has no closing mark, so it ends at the delimiter after it; until that
// arrives, in this piece or a later one, the id is not recorded.
void MessageIdScanner::endScalar() {
    inScalar_ = false;
    if (capturingValue_) {
        capturingValue_ = false;
        idText_ = value_.size() <= maxScannedIdBytes ? value_ : std::string();
    }
    expect_ = Expect::comma;
}

std::size_t MessageIdScanner::stepInString(std::string_view bytes, std::size_t i) {
    // The jump is barred while an escape is pending, since a quote right after a backslash would
    // be taken for the end of the string.
    if (!capturingKey_ && !capturingValue_ && !escaped_) {
        // Most of a long line is the inside of a string nobody keeps.
        const std::size_t special = bytes.find_first_of("\"\\", i);
        if (special == std::string_view::npos) return special;
        i = special;
    }
    const char d = bytes[i];
    if (escaped_) {
        escaped_ = false;
    } else if (d == '\\') {
        escaped_ = true;
    } else if (d == '"') {
        endString();
        // Returns before the capture below because `endString` has already added the closing
        // quote.
        return i;
    }
    if (capturingKey_) keep(key_, d, maxScannedKeyBytes);
    if (capturingValue_) keep(value_, d, maxScannedIdBytes);
    return i;
}

void MessageIdScanner::stepOutside(char c) {
    // Runs before the switch because the delimiter has its own work to do: a comma must set the
    // state to key after `endScalar` has set it to comma.
    if (inScalar_ && (isJSONSpace(c) || c == ',' || c == '}' || c == ']')) endScalar();
    switch (c) {
        case '"':
            startString();
            break;
        case '{':
        case '[':
            // An object or array cannot be an id, so empty text is recorded, which also cancels an
            // earlier id.
            if (depth_ == 1 && expect_ == Expect::value && keyIsId_) idText_ = std::string();
            ++depth_;
            break;
        case '}':
        case ']':
            --depth_;
            // Back at the top level, a nested value has just ended. The state was left at value
            // while inside it.
            if (depth_ == 1) expect_ = Expect::comma;
            break;
        case ':':
            if (depth_ == 1) expect_ = Expect::value;
            break;
        case ',':
            if (depth_ == 1) expect_ = Expect::key;
            break;
        default:
            if (isJSONSpace(c) || depth_ != 1 || expect_ != Expect::value) break;
            if (!inScalar_) {
                inScalar_ = true;
                capturingValue_ = keyIsId_;
                value_.clear();
            }
            if (capturingValue_) keep(value_, c, maxScannedIdBytes);
            break;
    }
}

void MessageIdScanner::feed(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (inString_) {
            i = stepInString(bytes, i);
            // Must leave here: the loop's increment would wrap npos to 0 and scan the piece again.
            if (i == std::string_view::npos) return;
            continue;
        }
        if (!started_) {
            if (isJSONSpace(c)) continue;
            started_ = true;
            // Only an object has members; anything else has no id to find.
            depth_ = c == '{' ? 1 : -1;
            continue;
        }
        // Zero means the object has closed and -1 that the text was no object; either way the
        // remaining bytes are skipped.
        if (depth_ <= 0) return;
        stepOutside(c);
    }
}

std::optional<RequestId> MessageIdScanner::id() const {
    if (!idText_ || idText_->empty()) return std::nullopt;
    // `read` looks up large integers by path, so the captured text is wrapped in an object with an
    // id member.
    const std::string member = "{\"id\":" + *idText_ + "}";
    try {
        return RequestId::read(AgentJSON::decode(*idText_), member, {"id"});
    } catch (const JSONParseError&) {
        return std::nullopt;
    }
}

std::string resultText(const RequestId& id, const AgentJSON& result) {
    std::string out = "{\"id\":";
    // The id is already JSON text, quotes included, and goes in as it stands.
    out += id.text();
    out += ",\"jsonrpc\":\"2.0\",\"result\":";
    result.appendText(out);
    out += '}';
    return out;
}

std::string errorText(const std::optional<RequestId>& id, int code, std::string_view message) {
    std::string out = "{\"error\":";
    appendErrorObject(out, code, message);
    // Without an id the member is left out altogether; `errorTextWithNullId` writes null instead.
    if (id) {
        out += ",\"id\":";
        out += id->text();
    }
    out += ",\"jsonrpc\":\"2.0\"}";
    return out;
}

std::string errorTextWithNullId(int code, std::string_view message) {
    std::string out = "{\"error\":";
    appendErrorObject(out, code, message);
    out += ",\"id\":null,\"jsonrpc\":\"2.0\"}";
    return out;
}

std::string notificationText(std::string_view method) {
    std::string out = "{\"jsonrpc\":\"2.0\",\"method\":";
    AgentJSON(method).appendText(out);
    out += '}';
    return out;
}

}  // namespace qivo::mcp
