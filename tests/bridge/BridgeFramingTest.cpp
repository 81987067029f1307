// The pieces both sides of the bridge share, without sockets: the line reader, the request and reply
// encodings and the endpoint file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Outcome.h"
#include "bridge/AgentRequest.h"
#include "bridge/BridgeEndpoint.h"
#include "bridge/BridgeLineReader.h"
#include "bridge/BridgeReply.h"
#include "fixtures/TempDir.h"
#include "json/AgentFailure.h"

namespace qivo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

using test::Outcome;
using test::outcomeOf;

// The line the reader delivers for chunks fed in order, or the code and message of its failure;
// "incomplete" when the chunks end without a line (the stream ended).
std::string readLine(const std::vector<std::string>& chunks, std::size_t maximum) {
    // One reader serves all the chunks of a call, because it must keep the bytes of an unfinished
    // line from one append to the next.
    BridgeLineReader reader(maximum);
    try {
        for (const std::string& chunk : chunks) {
            // Stopping at the first line leaves later chunks unfed: "123456789\n" then "XXXXXXXX"
            // is 18 bytes but passes a maximum of 10. The "line " prefix keeps a delivered empty
            // line apart from "incomplete".
            if (std::optional<std::string> line = reader.append(chunk)) return "line " + *line;
        }
    } catch (const AgentFailure& failure) {
        // Only AgentFailure becomes text, as "code: message"; an exception of another type escapes
        // and fails the calling test.
        return failure.errorDescription();
    }
    return "incomplete";
}

TEST(BridgeLineReader, SameLineWhereverTheChunksSplit) {
    // The first message takes 10 bytes with its newline and the second 8. A split below 10 leaves
    // the first chunk without a newline, 10 cuts right after it, and a larger one brings bytes of
    // the second message along, which must not show in the line.
    const std::string bytes = "{\"a\":\"x\"}\n{\"b\":2}\n";
    // The bound is inclusive so that both ends are tried: splits 0 and 18 each make one chunk
    // empty, and an empty chunk must neither end nor disturb a line.
    for (std::size_t split = 0; split <= bytes.size(); ++split) {
        SCOPED_TRACE(split);
        EXPECT_EQ(readLine({bytes.substr(0, split), bytes.substr(split)}, 100), "line {\"a\":\"x\"}");
    }
    std::vector<std::string> bytewise;
    // emplace_back(1, byte) builds a string of one character. The line is complete at the tenth
    // chunk, so the second message is not fed.
    for (const char byte : bytes) bytewise.emplace_back(1, byte);
    EXPECT_EQ(readLine(bytewise, 100), "line {\"a\":\"x\"}");
}

TEST(BridgeLineReader, Limits) {
    const std::string tooLarge = "message_too_large: Bridge message exceeds limit";
    const struct {
        const char* description;
        std::vector<std::string> chunks;
        // The maximum counts the newline and whatever else has arrived, not just the line: nine
        // characters and a newline fill 10 exactly, while "123456789\nX" is 11 bytes and fails
        // although its line would fit.
        std::size_t maximum;
        std::string expected;
    } rows[] = {
        {"line and newline exactly at the limit", {"123456789\n"}, 10, "line 123456789"},
        {"empty line", {"\n"}, 10, "line "},
        {"one byte over without a newline", {"1234567890", "1"}, 10, tooLarge},
        {"a fitting line with extra bytes in the same chunk", {"123456789\nX"}, 10, tooLarge},
        {"the extra bytes in a later chunk are never read",
         {"123456789\n", "XXXXXXXX"},
         10,
         "line 123456789"},
        {"no newline before the end", {"{\"a\":1}"}, 10, "incomplete"},
        {"nothing at all", {}, 10, "incomplete"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        EXPECT_EQ(readLine(row.chunks, row.maximum), row.expected);
    }
    // The reader cannot know that a stream has ended, so append reports nothing for a partial
    // line. The code that sees the end raises this failure instead.
    EXPECT_EQ(BridgeLineReader::incomplete().errorDescription(), "bridge_failed: Incomplete bridge message");
}

TEST(BridgeReply, Decoding) {
    const AgentJSON details = AgentJSON::object({{"id", "A"}});
    const struct {
        const char* line;
        // A non-null error wins over a result in the same reply; a null error counts as none. With
        // neither, or when the reply is no object, the value is null. A code or message that is
        // missing or no string falls back to "bridge_failed" or "Bridge request failed"
        // separately, but an empty code is a string and stays, giving ": m".
        std::string expected;
        AgentJSON details;
    } rows[] = {
        {R"({"result":{"a":[1,"/"]}})", R"(= {"a":[1,"/"]})", {}},
        {R"({"result":null})", "= null", {}},
        {R"({})", "= null", {}},
        {R"([1,2])", "= null", {}},
        {R"("text")", "= null", {}},
        {R"({"error":null,"result":3})", "= 3", {}},
        {R"({"error":{"code":"x"}})", "x: Bridge request failed", {}},
        {R"({"error":{"code":"","message":"m"}})", ": m", {}},
        {R"({"error":{"code":"busy","message":"Busy now","details":{"id":"A"},"retryable":false},)"
         R"("result":1})",
         "busy: Busy now", details},
        {R"({"error":"oops"})", "bridge_failed: Bridge request failed", {}},
        {R"({"error":{"code":5,"message":true}})", "bridge_failed: Bridge request failed", {}},
        {R"(garbage)", "JSONParseError", {}},
        {R"()", "JSONParseError", {}},
        {R"({"result":1} x)", "JSONParseError", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        // Decoding runs inside outcomeOf, so a returned value ("= ..."), a failure ("code:
        // message") and a parse error all become text that one column can hold.
        const Outcome outcome = outcomeOf([&] { return BridgeReply::decode(row.line); });
        EXPECT_EQ(outcome.text, row.expected);
        // Checked for each row, so a failure whose reply has no details must leave them equal to a
        // default AgentJSON.
        EXPECT_EQ(outcome.details, row.details);
    }
}

TEST(BridgeReply, FailureCarriesTheAdviceOfItsCodeAndSuccessTheValue) {
    // Only code and message are passed in; the recommended action, the 1000 ms and the retryable
    // flag follow from the code "busy". The text is compared whole, so key order and spacing count
    // too.
    EXPECT_EQ(
        BridgeReply::failure(AgentFailure("busy", "Busy now")).text(),
        R"({"error":{"code":"busy","message":"Busy now","recommended_action":"Wait for the current Qivo )"
        R"(operation to finish, then retry the same request_id.","retry_after_ms":1000,"retryable":true}})");
    EXPECT_EQ(BridgeReply::success(AgentJSON::object({{"path", "a/b"}})).text(),
              R"({"result":{"path":"a/b"}})");
}

TEST(AgentRequest, LineIsOneCompactJSONLine) {
    // The title holds a real newline, which would end the message early for the line reader if it
    // went out raw. It must be written as a backslash and an n, leaving the final newline as the
    // only one.
    const AgentJSON arguments = AgentJSON::object({{"title", "a/b\nc"}, {"n", 2}});
    const std::string line = AgentRequest::line(2, "T\"K", "qivo_rename_meeting", arguments);
    // Keys come out sorted at both levels: "n" precedes "title" although it was given second. The
    // quote in the token is escaped, the slash in the title is not.
    EXPECT_EQ(line,
              "{\"arguments\":{\"n\":2,\"title\":\"a/b\\nc\"},\"contractVersion\":2,\"token\":\"T\\\"K\","
              "\"tool\":\"qivo_rename_meeting\"}\n");
    // The line reader delivers lines without their newline, so decode is given the same form here.
    const AgentRequest request = AgentRequest::decode(std::string_view(line).substr(0, line.size() - 1));
    EXPECT_EQ(request.contractVersion, 2);
    EXPECT_EQ(request.token, "T\"K");
    EXPECT_EQ(request.tool, "qivo_rename_meeting");
    EXPECT_EQ(request.arguments, arguments);
}

TEST(AgentRequest, Decoding) {
    const struct {
        const char* line;
        bool decodes;
        // A missing or null version still decodes, as nullopt, and 3 is accepted, so decoding does
        // not judge which version is right. 2.0 counts as 2, but 2.5 and "2" are refused. Token
        // and tool must be strings; arguments must be present but may be null or an array.
        std::optional<std::int64_t> version;
    } rows[] = {
        {R"({"contractVersion":2,"token":"t","tool":"x","arguments":{}})", true, 2},
        {R"({"contractVersion":2.0,"token":"t","tool":"x","arguments":{},"extra":1})", true, 2},
        {R"({"contractVersion":3,"token":"t","tool":"x","arguments":[]})", true, 3},
        {R"({"token":"t","tool":"x","arguments":{}})", true, std::nullopt},
        {R"({"contractVersion":null,"token":"t","tool":"x","arguments":null})", true, std::nullopt},
        {R"({"contractVersion":"2","token":"t","tool":"x","arguments":{}})", false, std::nullopt},
        {R"({"contractVersion":2.5,"token":"t","tool":"x","arguments":{}})", false, std::nullopt},
        {R"({"contractVersion":2,"tool":"x","arguments":{}})", false, std::nullopt},
        {R"({"contractVersion":2,"token":7,"tool":"x","arguments":{}})", false, std::nullopt},
        {R"({"contractVersion":2,"token":"t","arguments":{}})", false, std::nullopt},
        {R"({"contractVersion":2,"token":"t","tool":"x"})", false, std::nullopt},
        {R"([2,"t","x",{}])", false, std::nullopt},
        {R"({"contractVersion":2,"token":"t")", false, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        try {
            const AgentRequest request = AgentRequest::decode(row.line);
            // Reached only when decode returned, so a row that should have been refused fails
            // here; the catch below makes the opposite check.
            EXPECT_TRUE(row.decodes);
            EXPECT_EQ(request.contractVersion, row.version);
        } catch (const JSONParseError&) {
            EXPECT_FALSE(row.decodes);
        }
    }
}

TEST(BridgeEndpoint, Decoding) {
    const struct {
        const char* json;
        // Empty means that decode must throw. The range has to be checked before narrowing to 16
        // bits: otherwise 65536 would wrap to 0, 70000 to 4464 and -1 to 65535, each a
        // valid-looking port.
        std::optional<std::uint16_t> port;
    } rows[] = {
        {R"({"port":8123,"token":"SECRET"})", 8123},
        {R"({"port":0,"token":"SECRET"})", 0},
        {R"({"port":65535.0,"token":"SECRET","other":true})", 65535},
        {R"({"port":65536,"token":"SECRET"})", std::nullopt},
        {R"({"port":70000,"token":"SECRET"})", std::nullopt},
        {R"({"port":-1,"token":"SECRET"})", std::nullopt},
        {R"({"port":80.5,"token":"SECRET"})", std::nullopt},
        {R"({"port":"80","token":"SECRET"})", std::nullopt},
        {R"({"token":"SECRET"})", std::nullopt},
        {R"({"port":80})", std::nullopt},
        {R"({"port":80,"token":["SECRET"]})", std::nullopt},
        {R"([80,"SECRET"])", std::nullopt},
        {R"({"port":80,"token":"SECRET")", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        try {
            const BridgeEndpoint endpoint = BridgeEndpoint::decode(row.json);
            // An empty optional equals no port, so this also fails when a row that should be
            // refused decodes.
            EXPECT_EQ(endpoint.port, row.port);
            EXPECT_EQ(endpoint.token, "SECRET");
        } catch (const JSONParseError& error) {
            // This tests whether a port is expected, not its value: the row with port 0 holds a
            // value and must not end up here.
            EXPECT_FALSE(row.port);
            // The parse error must not quote its input, since its text could carry the token to
            // wherever errors are shown.
            EXPECT_EQ(std::string(error.what()).find("SECRET"), std::string::npos);
        }
    }
    const BridgeEndpoint endpoint{8123, "A/B"};
    EXPECT_EQ(endpoint.text(), R"({"port":8123,"token":"A/B"})");
}

TEST(BridgeEndpoint, LoadAcceptsOnlyAPrivateFileOfThisUser) {
    const std::string content = R"({"port":8123,"token":"SECRET"})";
    const std::string refused =
        "bridge_permissions: Bridge credentials must be owned by this user and private";
    const struct {
        const char* description;
        // Run later, in the loop, once the row's folder exists. The lambdas hold content by
        // reference, so it must outlive the rows.
        std::function<void(const TempDir&)> setup;
        // One read bit for the group (0640) or for others (0604) is enough to be refused, while
        // 0400 passes because the owner needs no write bit.
        std::string expected;
        bool needsRoot = false;
    } rows[] = {
        {"mode 0600", [&](const TempDir& d) { d.write("MCP/bridge.json", content, 0600); }, "= 8123"},
        {"mode 0400", [&](const TempDir& d) { d.write("MCP/bridge.json", content, 0400); }, "= 8123"},
        {"mode 0640", [&](const TempDir& d) { d.write("MCP/bridge.json", content, 0640); }, refused},
        {"mode 0604", [&](const TempDir& d) { d.write("MCP/bridge.json", content, 0604); }, refused},
        {"a link to a private file",
         [&](const TempDir& d) {
             // The target is itself acceptable, so the refusal can only come from the link.
             d.write("private.json", content, 0600);
             fs::create_symlink(d / "private.json", d / "MCP/bridge.json");
         },
         refused},
        {"a folder", [&](const TempDir& d) { fs::create_directory(d / "MCP/bridge.json"); }, refused},
        {"another owner",
         [&](const TempDir& d) {
             const fs::path file = d.write("MCP/bridge.json", content, 0600);
             // ASSERT_EQ needs a function returning void and leaves only this lambda; the row's
             // load still runs after a failed chown.
             ASSERT_EQ(::chown(file.c_str(), 12345, 12345), 0);
         },
         refused, true},
        {"missing", [](const TempDir&) {}, "system_error " + std::to_string(ENOENT)},
        {"not JSON", [&](const TempDir& d) { d.write("MCP/bridge.json", "port=8123", 0600); },
         "JSONParseError"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        if (row.needsRoot && ::geteuid() != 0) {
            // Giving a file away needs root; the owner check then goes untested here.
            continue;
        }
        TempDir support;
        // Made before setup because create_symlink and create_directory do not create parents. It
        // also means that the "missing" row lacks just the file.
        fs::create_directory(support / "MCP");
        row.setup(support);
        // load takes the support folder and finds MCP/bridge.json below it. Wrapping the port in
        // AgentJSON gives outcomeOf a value to print, hence "= 8123".
        EXPECT_EQ(outcomeOf([&] { return AgentJSON(BridgeEndpoint::load(support.path()).port); }).text,
                  row.expected);
    }
    EXPECT_EQ(BridgeEndpoint::url("/s"), fs::path("/s/MCP/bridge.json"));
}

}  // namespace
}  // namespace qivo
