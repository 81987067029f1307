// JSONRPC: JSON-RPC 2.0 messages as MCP uses them. `parseMessage` reads one message text into a
// request, a notification or something to ignore; the writers build one compact message text (no
// newline: control characters inside strings are escaped).
// Ids keep their JSON type and exact text: a string stays a string, an integer keeps all its digits.
// Thread rules: pure functions and plain values.
// Failures: `parseMessage` throws ProtocolError, carrying the answer to send (with the request's id
// when it could be read); nothing else.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json/AgentJSON.h"

namespace qivo::mcp {

namespace ErrorCode {
inline constexpr int parseError = -32700;
inline constexpr int invalidRequest = -32600;
inline constexpr int methodNotFound = -32601;
inline constexpr int invalidParams = -32602;
inline constexpr int internalError = -32603;
}  // namespace ErrorCode

// A request id as its JSON text: a quoted string, or the digits of an integer.
class RequestId {
  public:
    // The id held by value, taken from the message text (for integers beyond 2^53, which a double
    // cannot hold exactly, the digits are read from the text at path); none when value is not a
    // string or a whole number.
    static std::optional<RequestId> read(const AgentJSON& value, std::string_view messageText,
                                         std::initializer_list<std::string_view> path);
    static RequestId string(std::string_view text);
    static RequestId integer(std::int64_t n);

    const std::string& text() const noexcept { return text_; }

    friend bool operator==(const RequestId&, const RequestId&) = default;
    friend auto operator<=>(const RequestId&, const RequestId&) = default;

  private:
    explicit RequestId(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

struct Message {
    // ignored: a response (we send no requests) or a notification that breaks the rules, which is
    // never answered.
    enum class Kind { request, notification, ignored };
    Kind kind = Kind::ignored;
    std::optional<RequestId> id;  // requests only
    std::string method;           // requests and notifications
    AgentJSON params;             // an object, or null when absent
};

// A protocol-level refusal: the error response to send. id is absent when the message's id could
// not be read.
class ProtocolError : public std::runtime_error {
  public:
    ProtocolError(int code, std::string message, std::optional<RequestId> id = std::nullopt)
        : std::runtime_error(message), code_(code), message_(std::move(message)), id_(std::move(id)) {}

    int code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }
    const std::optional<RequestId>& id() const noexcept { return id_; }

  private:
    int code_;
    std::string message_;
    std::optional<RequestId> id_;
};

Message parseMessage(std::string_view text);
// The same for a text already decoded into value (the text is still read for ids beyond 2^53).
Message parseMessage(const AgentJSON& value, std::string_view text);

// Finds the top-level "id" of a message text fed in pieces while keeping only a few bytes of it: for a
// line too long to parse, whose refusal should still name the request. Of repeated ids the last
// counts; an id that is no string or integer, or any id of a text that is no object, is none.
class MessageIdScanner {
  public:
    void feed(std::string_view bytes);
    std::optional<RequestId> id() const;

  private:
    enum class Expect { key, colon, value, comma };
    void startString();
    void endString();
    void endScalar();
    // One step inside a string from bytes[i]: the index of the last byte taken, npos when the rest of
    // bytes is all inside it.
    std::size_t stepInString(std::string_view bytes, std::size_t i);
    // A byte between the values of a started object.
    void stepOutside(char c);

    int depth_ = 0;
    bool started_ = false;
    bool inString_ = false;
    bool escaped_ = false;
    bool inScalar_ = false;  // a number or literal member value at the top level
    Expect expect_ = Expect::key;
    bool capturingKey_ = false;
    bool capturingValue_ = false;
    bool keyIsId_ = false;
    std::string key_;
    std::string value_;
    std::optional<std::string> idText_;  // empty when the last id cannot be one
};

std::string resultText(const RequestId& id, const AgentJSON& result);
std::string errorText(const std::optional<RequestId>& id, int code, std::string_view message);
// The error form used in HTTP error bodies, where the id is the literal null.
std::string errorTextWithNullId(int code, std::string_view message);
std::string notificationText(std::string_view method);

}  // namespace qivo::mcp
