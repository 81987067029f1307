/*
 * Checks the protocol layer by exact text: what comes back for a JSON-RPC message, how a byte
 * stream is cut into lines, and how an id is found in text that arrives in two pieces. The message
 * tables run through answer(), which parses first and hands the result to the server when it is a
 * request; a text that fails to parse is answered from what the exception carries. Answers are
 * compared whole, so key order, escaping and the digits of ids count. The framer and scanner tests
 * cut the same bytes at different places and demand the same result each time.
 */
#include "mcp/JSONRPC.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcp/MCPServer.h"
#include "mcp/StdioTransport.h"
#include "platform/Clock.h"

namespace qivo::mcp {
namespace {

// What a server without handlers sends back for one message text; empty when it sends nothing.
std::string answer(const MCPServer& server, const std::string& text) {
    // Declared outside the try, because the kind check and the server need it after a successful
    // parse.
    Message message;
    try {
        message = parseMessage(text);
    } catch (const ProtocolError& error) {
        // The exception brings the id along when the parser could read one. When it could not, the
        // answer has no id member at all, rather than a null one.
        return errorText(error.id(), error.code(), error.message());
    }
    // Notifications and responses end here with an empty string. They must also get through
    // parseMessage without an exception, even with bad params or another version, or the last rows
    // of the table would see an error text.
    if (message.kind != Message::Kind::request) return {};
    // A request without a response is one that was cancelled. The word keeps it apart from the
    // empty string, which stands for a message that asks for no answer.
    return server.respond(message, {}).value_or("cancelled");
}

// The id is JSON text and goes in unquoted, so a string id has to bring its own quotes: 7 and "7"
// give different answers.
std::string pong(const std::string& id) {
    return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})";
}

// The listChanged value is fixed at true, which fits the server of the table below, built with
// true as the last member of its identity.
std::string initialized(const std::string& id, const std::string& version) {
    return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":true}},)" +
           R"("protocolVersion":")" + version + R"(","serverInfo":{"name":"qivo","version":"1.3.0"}}})";
}

// The idMember is a whole member with its trailing comma, such as "id":3, because it is spliced in
// where the sorted keys put it, between error and jsonrpc. The detail goes in unescaped, so quotes
// inside it must already be written as \".
std::string invalid(const std::string& detail, const std::string& idMember = "") {
    return R"({"error":{"code":-32600,"message":"Invalid Request: )" + detail + R"("},)" + idMember +
           R"("jsonrpc":"2.0"})";
}

// The ping cases come before the initialize cases on the same server, so they also show that ping
// needs no handshake.
TEST(JSONRPC, EveryMessageGetsTheAnswerTheProtocolAsks) {
    const MCPServer server(ServerIdentity{"qivo", "1.3.0", true});
    // Has no id, even for the cut short case, whose text does contain "id":1: a text that is not
    // valid JSON as a whole yields no id to answer to.
    const std::string parseError = R"({"error":{"code":-32700,"message":"Parse error"},"jsonrpc":"2.0"})";
    const struct {
        const char* description;
        std::string input;
        // Empty when nothing may be sent back.
        std::string expected;
    } cases[] = {
        {"not JSON", "hello", parseError},
        {"cut short", R"({"jsonrpc":"2.0","id":1,"method":"ping")", parseError},
        {"two values", R"({"jsonrpc":"2.0","id":1,"method":"ping"} {})", parseError},
        {"invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":\"\xFF\",\"method\":\"ping\"}", parseError},
        {"a batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", invalid("batches are not supported")},
        {"an empty batch", "[]", invalid("batches are not supported")},
        {"a number", "42", invalid("a message is a JSON object")},
        {"null", "null", invalid("a message is a JSON object")},
        {"an object that is no message", R"({"hello":"world"})", invalid("method must be a string")},
        {"an id but no method", R"({"jsonrpc":"2.0","id":3})",
         invalid("method must be a string", R"("id":3,)")},
        {"a method that is no string", R"({"jsonrpc":"2.0","id":4,"method":7})",
         invalid("method must be a string", R"("id":4,)")},
        {"a method that is no string, no id", R"({"jsonrpc":"2.0","method":7})",
         invalid("method must be a string")},
        {"another version", R"({"jsonrpc":"1.0","id":5,"method":"ping"})",
         invalid(R"(jsonrpc must be \"2.0\")", R"("id":5,)")},
        {"no version", R"({"id":"v","method":"ping"})",
         invalid(R"(jsonrpc must be \"2.0\")", R"("id":"v",)")},
        {"params as an array", R"({"jsonrpc":"2.0","id":6,"method":"ping","params":[1]})",
         invalid("params must be an object", R"("id":6,)")},
        {"a request that carries a result", R"({"jsonrpc":"2.0","id":7,"method":"ping","result":{}})",
         invalid("a request has no result or error", R"("id":7,)")},
        {"id null", R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
         invalid("id must be a string or an integer")},
        {"id with a fraction", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
         invalid("id must be a string or an integer")},
        {"id true", R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
         invalid("id must be a string or an integer")},
        {"id an object", R"({"jsonrpc":"2.0","id":{},"method":"ping"})",
         invalid("id must be a string or an integer")},
        {"unknown method", R"({"jsonrpc":"2.0","id":8,"method":"resources/list"})",
         R"({"error":{"code":-32601,"message":"Method not found"},"id":8,"jsonrpc":"2.0"})"},

        {"id 0", R"({"jsonrpc":"2.0","id":0,"method":"ping"})", pong("0")},
        {"a negative id", R"({"jsonrpc":"2.0","id":-12,"method":"ping"})", pong("-12")},
        {"a string id of digits stays a string", R"({"jsonrpc":"2.0","id":"7","method":"ping"})",
         pong(R"("7")")},
        {"an empty string id", R"({"jsonrpc":"2.0","id":"","method":"ping"})", pong(R"("")")},
        {"a string id with escapes", R"({"jsonrpc":"2.0","id":"a\"b\u00e9\n","method":"ping"})",
         pong("\"a\\\"b\xC3\xA9\\n\"")},
        {"2^53 + 1 keeps its digits", R"({"jsonrpc":"2.0","id":9007199254740993,"method":"ping"})",
         pong("9007199254740993")},
        {"a huge negative id", R"({"jsonrpc":"2.0","id":-123456789012345678901234567890,"method":"ping"})",
         pong("-123456789012345678901234567890")},
        {"of repeated ids the last counts",
         R"({"jsonrpc":"2.0","id":9007199254740993,"method":"ping","id":9007199254740995})",
         pong("9007199254740995")},
        {"a whole number written with an exponent", R"({"jsonrpc":"2.0","id":1e2,"method":"ping"})",
         pong("100")},
        {"params null reads as none", R"({"jsonrpc":"2.0","id":9,"method":"ping","params":null})", pong("9")},
        {"unknown keys are ignored", R"({"jsonrpc":"2.0","id":10,"method":"ping","extra":[1]})", pong("10")},

        {"initialize with a supported version",
         R"({"jsonrpc":"2.0","id":11,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
         R"("capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
         initialized("11", "2025-06-18")},
        {"initialize with the oldest version",
         R"({"jsonrpc":"2.0","id":12,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
         initialized("12", "2024-11-05")},
        {"initialize with 2025-03-26",
         R"({"jsonrpc":"2.0","id":12,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
         initialized("12", "2025-03-26")},
        {"initialize with an unknown version gets the latest",
         R"({"jsonrpc":"2.0","id":13,"method":"initialize","params":{"protocolVersion":"2024-10-07"}})",
         initialized("13", "2025-11-25")},
        {"initialize without a version gets the latest",
         R"({"jsonrpc":"2.0","id":14,"method":"initialize","params":{}})", initialized("14", "2025-11-25")},
        {"initialize without params gets the latest", R"({"jsonrpc":"2.0","id":15,"method":"initialize"})",
         initialized("15", "2025-11-25")},
        {"a version that is no string gets the latest",
         R"({"jsonrpc":"2.0","id":16,"method":"initialize","params":{"protocolVersion":20251125}})",
         initialized("16", "2025-11-25")},

        {"a notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
        {"an unknown notification", R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{}})", ""},
        {"a notification with bad params", R"({"jsonrpc":"2.0","method":"notifications/x","params":5})", ""},
        {"a notification of another version", R"({"jsonrpc":"1.0","method":"notifications/x"})", ""},
        {"a stray response", R"({"jsonrpc":"2.0","id":17,"result":{}})", ""},
        {"a stray error", R"({"jsonrpc":"2.0","id":null,"error":{"code":1,"message":"m"}})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // Large ids show whether the digits survive. 9007199254740993 is 2^53 + 1, which a double
        // cannot hold; read as one it would come back as 9007199254740992. In the repeated id case
        // 9007199254740995 would turn into 9007199254740996, and taking the first id would give
        // the number ending in 993. An id written as 1e2 is still a whole number and returns as
        // 100, while 1.5 is refused.
        EXPECT_EQ(answer(server, c.input), c.expected);
    }
}

// The server has no part in this test: it looks at the parsed Message itself, since a notification
// leaves no answer to compare.
TEST(JSONRPC, NotificationsKeepMethodAndParams) {
    const Message message =
        parseMessage(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})");
    EXPECT_EQ(message.kind, Message::Kind::notification);
    EXPECT_EQ(message.method, "notifications/cancelled");
    EXPECT_EQ(message.params, AgentJSON::object({{"requestId", 3}}));
    // It is the missing id that makes this a notification. An id of null beside a method is
    // refused as an invalid request, as the table above shows.
    EXPECT_FALSE(message.id.has_value());
}

// A cancellation names its request by an id inside params, so that id needs the same exact digits
// as the one at the top level, or it would point at a different request.
TEST(JSONRPC, NestedIdsAreReadExactly) {
    const std::string text =
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"x","requestId":9007199254740993}})";
    const Message message = parseMessage(text);
    // The parsed value alone is not enough for an integer beyond 2^53. The message text and the
    // path to the member are passed too, so that the digits can be read again from the text.
    const auto id = RequestId::read(message.params["requestId"], text, {"params", "requestId"});
    // Must stop the test on failure, because the next line dereferences the id.
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->text(), "9007199254740993");
    // The number 7 and the string "7" are different ids, so a cancellation of one must not match
    // the other.
    EXPECT_NE(RequestId::integer(7), RequestId::string("7"));
}

// Each handler ends in a different way, and the table shows what the client gets to see of it. The
// id 1 comes from the request: the handlers throw without knowing it, and the server has to add
// it.
TEST(JSONRPC, HandlerFailuresBecomeErrorsWithTheRequestId) {
    MCPServer server(ServerIdentity{"qivo", "1.3.0", false});
    // The return type is spelled out because a body that just throws would otherwise deduce void.
    server.setRequestHandler("invalid", [](const AgentJSON&, std::stop_token) -> AgentJSON {
        throw ProtocolError(ErrorCode::invalidParams, "Invalid params: name must be a string");
    });
    // The exception's own text, "no", must not reach the client; the expected answer says
    // "Internal error" and nothing more.
    server.setRequestHandler(
        "broken", [](const AgentJSON&, std::stop_token) -> AgentJSON { throw std::logic_error("no"); });
    // This handler returns normally. Infinity has no JSON form, so the failure arises later, when
    // the result is written, and the client must still get one complete error and no half-written
    // result.
    server.setRequestHandler("unwritable", [](const AgentJSON&, std::stop_token) {
        return AgentJSON::object({{"n", std::numeric_limits<double>::infinity()}});
    });
    // Cancellation is not an error to report: respond() gives no value, which answer() turns into
    // "cancelled".
    server.setRequestHandler("cancelled", [](const AgentJSON&, std::stop_token) -> AgentJSON {
        throw platform::CancelledError();
    });
    // Shows that params reach the handler unchanged and that the slash in the result is written
    // without a backslash.
    server.setRequestHandler("echo", [](const AgentJSON& params, std::stop_token) { return params; });
    const struct {
        const char* method;
        std::string expected;
    } cases[] = {
        {"invalid",
         R"({"error":{"code":-32602,"message":"Invalid params: name must be a string"},"id":1,"jsonrpc":"2.0"})"},
        {"broken", R"({"error":{"code":-32603,"message":"Internal error"},"id":1,"jsonrpc":"2.0"})"},
        {"unwritable", R"({"error":{"code":-32603,"message":"Internal error"},"id":1,"jsonrpc":"2.0"})"},
        {"cancelled", "cancelled"},
        {"echo", R"({"id":1,"jsonrpc":"2.0","result":{"b":[1,"/"]}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // Asked by method name alone, before a request is sent.
        EXPECT_TRUE(server.runsHandler(c.method));
        EXPECT_EQ(answer(server, R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(c.method) +
                                     R"(","params":{"b":[1,"/"]}})"),
                  c.expected);
    }
    // The server answers ping itself, so no registered handler runs for it.
    EXPECT_FALSE(server.runsHandler("ping"));
}

// Sending reports whether the message went out: false while no outlet is connected, and true once
// the outlet has taken it.
TEST(JSONRPC, NotificationsGoOutOnlyThroughAConnectedOutlet) {
    MCPServer server(ServerIdentity{"qivo", "1.3.0", true});
    EXPECT_FALSE(server.sendNotification("notifications/tools/list_changed"));
    std::vector<std::string> sent;
    server.connect([&](std::string_view message) {
        // Copies the text, because a string_view does not own its bytes and the list is read after
        // the call has returned.
        sent.emplace_back(message);
        return true;
    });
    EXPECT_TRUE(server.sendNotification("notifications/tools/list_changed"));
    // The outlet gets the bare message, without a line break, and a notification without params
    // has no params member. The one that failed before connect() was not kept for later, or there
    // would be two entries.
    EXPECT_EQ(sent,
              std::vector<std::string>{R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"});
}

// Lines as the framer reports them; a line over the limit shows as "<too long>".
std::vector<std::string> frame(const std::vector<std::string_view>& chunks, std::size_t limit) {
    // One framer for all chunks, since a line begun in one chunk is completed by a later one.
    LineFramer framer(limit);
    std::vector<std::string> lines;
    for (std::string_view chunk : chunks) {
        framer.feed(chunk, [&](const LineFramer::Line& line) {
            lines.push_back(line.tooLong ? std::string("<too long>") : std::string(line.text));
        });
    }
    // Nothing is flushed at the end, so bytes after the last line feed are not reported.
    return lines;
}

// The limit of 8 counts the line without its ending: "12345678" passes, "123456789" is too long,
// and "ABCDEFGH" passes although a carriage return follows as a ninth byte. Empty lines are
// dropped, whether they end in \n or \r\n.
TEST(LineFramer, SplitsTheSameWhereverTheBytesBreak) {
    constexpr std::size_t limit = 8;
    const std::string stream =
        "a\n\r\n\nbc\r\n12345678\n123456789\nABCDEFGH\r\n" + std::string(40, 'x') + "\n\r\rz\ntrailing";
    // In the last entry the carriage returns stay, because they stand before the z and not right
    // before the line feed. The final "trailing" is absent, as no line feed ends it.
    const std::vector<std::string> expected = {"a",        "bc",         "12345678", "<too long>",
                                               "ABCDEFGH", "<too long>", "\r\rz"};
    ASSERT_EQ(frame({stream}, limit), expected);
    // Runs up to and including the size, so the first and the last round feed an empty chunk. Cuts
    // between \r and \n and inside the over-long lines are covered on the way.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const std::string_view all(stream);
        EXPECT_EQ(frame({all.substr(0, cut), all.substr(cut)}, limit), expected);
    }
    // Feeding single bytes puts a break at each position at once, so a too long line spans dozens
    // of feeds.
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(std::string_view(stream).substr(i, 1));
    EXPECT_EQ(frame(bytes, limit), expected);
}

TEST(MessageIdScanner, FindsTheTopLevelIdWhereverItIsAndHoweverTheTextIsCut) {
    const std::string big(3000, 'x');
    const struct {
        const char* description;
        std::string text;
        // Holds nullopt when the scanner must report none. That includes a text whose last id is
        // unusable: in {"id":1,"id":1.5} the earlier 1 must not be used instead.
        std::optional<std::string> id;  // the id's JSON text
    } cases[] = {
        {"before a large member", R"({"id":4242,"params":{"title":")" + big + R"("}})", "4242"},
        {"after a large member", R"({"params":{"title":")" + big + R"("},"jsonrpc":"2.0","id":"a\"b"})",
         R"("a\"b")"},
        {"spaces around", " { \"id\" :\t-7 , \"x\":[1,{\"id\":2}] } ", "-7"},
        {"an escaped key", R"({"\u0069d":"k","x":")" + big + "\"}", R"("k")"},
        {"the last of two", R"({"id":1,"p":")" + big + R"(","id":2})", "2"},
        {"a large integer keeps its digits", R"({"id":12345678901234567890})", "12345678901234567890"},
        {"nested ids only", R"({"params":{"id":3},"list":[{"id":4}],"s":"\"id\":5"})", std::nullopt},
        {"a key ending in id", R"({"xid":6,"id\u0020":7})", std::nullopt},
        {"an object id", R"({"id":{"n":1}})", std::nullopt},
        {"a last id that is no id", R"({"id":1,"id":1.5})", std::nullopt},
        {"a null id", R"({"id":null})", std::nullopt},
        {"an array message", R"([{"id":1}])", std::nullopt},
        {"a string message", R"("{\"id\":1}")", std::nullopt},
        {"an id too long to be one", R"({"id":")" + big + "\"}", std::nullopt},
        {"cut short", R"({"id":8,"params":{"title":"unfinished)", "8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        const std::string_view text = c.text;
        // The expected id is read through RequestId as well, from a small object built around it,
        // so both sides are compared in the same form and a large integer keeps its digits.
        const std::optional<std::string> expected =
            c.id ? std::optional<std::string>(
                       RequestId::read(AgentJSON::decode(*c.id), "{\"id\":" + *c.id + "}", {"id"})->text())
                 : std::nullopt;
        // Cuts move byte by byte through the first 80 bytes, by 97 through the long middle, and
        // byte by byte again once fewer than 80 bytes remain. For the first case, 3033 bytes long,
        // the strides run from 80 to 2990, where 43 bytes are left.
        for (std::size_t cut = 0; cut <= text.size(); cut += cut < 80 || text.size() - cut < 80 ? 1 : 97) {
            // A fresh scanner for each cut, as it carries its place in the text from one feed to
            // the next.
            MessageIdScanner scanner;
            scanner.feed(text.substr(0, cut));
            scanner.feed(text.substr(cut));
            // The id can be asked for without a finished message: the cut short case ends inside a
            // string and still gives 8.
            const std::optional<RequestId> id = scanner.id();
            EXPECT_EQ(id ? std::optional<std::string>(id->text()) : std::nullopt, expected)
                << "cut at " << cut;
        }
    }
}

}  // namespace
}  // namespace qivo::mcp
