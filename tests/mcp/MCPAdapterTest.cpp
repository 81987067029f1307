/*
 * Tests how a tool service is offered over MCP, with a fake service whose tools and answers each
 * test sets and whose calls it can read back. The list and call tests send a Message built by hand
 * through a server made for that one request, while the HTTP tests pass raw bodies to exchange(),
 * so parsing and status codes take part. A few tests call the result writers directly to reach the
 * size limit. Two kinds of failure are kept apart throughout: malformed calls are JSON-RPC errors,
 * and failures of a tool are ordinary results with isError set.
 */
#include "mcp/MCPAdapter.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Clock.h"

namespace qivo::mcp {
namespace {

// A tool service that lists the tools it is given and answers every call with `answer`.
class FakeService : public ToolService {
  public:
    using Answer = std::function<AgentJSON(const std::string& tool, const AgentJSON& arguments)>;

    std::vector<const AgentTool*> availableTools() const override { return tools; }
    // Records the call before answering, so a call whose answer throws is still counted. The stop
    // token is ignored.
    AgentJSON call(const std::string& tool, const AgentJSON& arguments, std::stop_token) override {
        calls.push_back(AgentJSON::object({{"tool", tool}, {"arguments", arguments}}));
        return answer(tool, arguments);
    }

    // Borrowed pointers; the tools they point to must outlive the service.
    std::vector<const AgentTool*> tools;
    // Returns an empty object until a test replaces it, so tests that care about the arguments
    // alone need not set it.
    Answer answer = [](const std::string&, const AgentJSON&) { return AgentJSON(JSONObject()); };
    // In order of arrival. Tests read an empty list as proof that a request was turned down before
    // it reached the service.
    std::vector<AgentJSON> calls;
};

// The loop variable has to be a reference: with a copy, each stored address would point to an
// object that is gone after its round.
std::vector<const AgentTool*> wholeCatalog() {
    std::vector<const AgentTool*> tools;
    for (const AgentTool& tool : AgentTools::all()) tools.push_back(&tool);
    return tools;
}

// The response text of one request through the server of the adapter.
std::string request(ToolService& service, const std::string& method, const AgentJSON& params) {
    // Each request gets a server of its own, so nothing carries over between two requests of a
    // test except what the service holds.
    auto server = makeServer(service, true);
    // Filled in by hand and not parsed, so params can be null or any other value a test wants to
    // try.
    Message message;
    message.kind = Message::Kind::request;
    message.id = RequestId::integer(1);
    message.method = method;
    message.params = params;
    // The empty stop token never asks for a stop, so a missing response can come only from the
    // service's own cancellation.
    return server->respond(message, {}).value_or("no response");
}

// Returned by value, because the decoded response is a temporary that ends with this statement.
// Meant for responses that hold a result, not for protocol errors.
AgentJSON resultOf(const std::string& response) {
    return AgentJSON::decode(response)["result"];
}

// The arguments have three forms: left out gives an empty object, nullopt omits the member, and
// AgentJSON() writes an explicit null. The server has to treat these alike, and the tests need to
// tell them apart.
AgentJSON callParams(const std::string& tool, std::optional<AgentJSON> arguments = JSONObject()) {
    JSONObject params{{"name", tool}};
    if (arguments) params.set("arguments", *arguments);
    return params;
}

TEST(ToolList, EntriesCarryTheCatalogAndTheirHints) {
    FakeService service;
    service.tools = wholeCatalog();
    // The cursor is passed on purpose: it must not shorten the list or cause an error.
    const AgentJSON result = resultOf(request(service, "tools/list", AgentJSON::object({{"cursor", "abc"}})));
    ASSERT_EQ(result.object()->size(), 1u) << "one page, no nextCursor";
    const JSONArray& tools = *result["tools"].array();
    // Stops the test on a difference, because the loop below pairs entry i with catalog tool i.
    // The equal order is therefore checked as well.
    ASSERT_EQ(tools.size(), AgentTools::all().size());

    int nonDestructive = 0;
    int openWorld = 0;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        const AgentTool& tool = AgentTools::all()[i];
        SCOPED_TRACE(tool.name);
        const AgentJSON& entry = tools[i];
        // Name, description, inputSchema and annotations; the count makes an extra member fail.
        EXPECT_EQ(entry.object()->size(), 4u);
        EXPECT_EQ(entry["name"], AgentJSON(tool.name));
        EXPECT_EQ(entry["description"], AgentJSON(tool.description));
        EXPECT_EQ(entry["inputSchema"], tool.schema());
        EXPECT_EQ(entry["inputSchema"]["type"], AgentJSON("object"));
        const AgentJSON& hints = entry["annotations"];
        EXPECT_EQ(hints.object()->size(), 4u);
        // A tool is read-only exactly when it is missing from the set of mutations, so the hint
        // has to follow that set.
        EXPECT_EQ(hints["readOnlyHint"], AgentJSON(!AgentTools::mutations().contains(tool.name)));
        EXPECT_EQ(hints["idempotentHint"], AgentJSON(true));
        // Adds a bool, so each match counts as 1.
        nonDestructive += hints["destructiveHint"] == AgentJSON(false);
        openWorld += hints["openWorldHint"] == AgentJSON(true);
    }
    // The five are the four create tools and qivo_merge_meetings from the table below, and the one
    // open-world tool is qivo_regenerate_summary. A new tool with either hint changes these
    // totals, and the numbers have to be updated with it.
    EXPECT_EQ(nonDestructive, 5);
    EXPECT_EQ(openWorld, 1);

    const struct {
        const char* tool;
        // The destructive value is true for read-only tools as well, so it says nothing about them
        // on its own. It tells tools apart when readOnly is false.
        bool readOnly, destructive, openWorld;
    } rows[] = {
        {"qivo_get_status", true, true, false},
        {"qivo_list_summary_models", true, true, false},
        {"qivo_create_task", false, false, false},
        {"qivo_create_task_project", false, false, false},
        {"qivo_create_task_assignee", false, false, false},
        {"qivo_create_task_group", false, false, false},
        {"qivo_merge_meetings", false, false, false},
        {"qivo_delete_task", false, true, false},
        {"qivo_rename_meeting", false, true, false},
        {"qivo_regenerate_summary", false, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tool);
        // Dereferences the result of find(), so each name in the table must exist in the catalog.
        // The annotations are compared as one object, which also rules out further hints.
        EXPECT_EQ(toolEntry(*AgentTools::find(row.tool))["annotations"],
                  AgentJSON::object({{"readOnlyHint", row.readOnly},
                                     {"destructiveHint", row.destructive},
                                     {"idempotentHint", true},
                                     {"openWorldHint", row.openWorld}}));
    }
}

TEST(ToolList, ListsOnlyWhatTheServiceMakesAvailable) {
    FakeService service;
    // The order given here must come back in the list, as the service decides it.
    service.tools = {AgentTools::find("qivo_search"), AgentTools::find("qivo_get_status")};
    const AgentJSON result = resultOf(request(service, "tools/list", nullptr));
    ASSERT_EQ(result["tools"].array()->size(), 2u);
    EXPECT_EQ((*result["tools"].array())[0]["name"], AgentJSON("qivo_search"));
    EXPECT_EQ((*result["tools"].array())[1]["name"], AgentJSON("qivo_get_status"));

    service.tools.clear();
    // Without tools the result still has a tools member, holding an empty array.
    EXPECT_EQ(request(service, "tools/list", nullptr), R"({"id":1,"jsonrpc":"2.0","result":{"tools":[]}})");
}

// A call that cannot be understood is answered with an error member and code -32602, unlike a tool
// that fails, which gives a result with isError.
TEST(ToolCall, MalformedCallsAreProtocolErrors) {
    FakeService service;
    const std::string noName =
        R"({"error":{"code":-32602,"message":"Invalid params: name must be a string"},"id":1,"jsonrpc":"2.0"})";
    const std::string badArguments =
        R"({"error":{"code":-32602,"message":"Invalid params: arguments must be an object"},"id":1,"jsonrpc":"2.0"})";
    const struct {
        const char* description;
        AgentJSON params;
        std::string expected;
    } cases[] = {
        {"no params", nullptr, noName},
        {"no name", AgentJSON::object({{"arguments", JSONObject()}}), noName},
        {"a name that is no string", AgentJSON::object({{"name", 5}}), noName},
        {"arguments as an array", callParams("qivo_get_status", AgentJSON::array({1})), badArguments},
        {"arguments as a string", callParams("qivo_get_status", AgentJSON("{}")), badArguments},
        {"bad arguments of an unknown tool", callParams("qivo_nope", AgentJSON(1)), badArguments},
    };
    // The order of the checks shows in the last case: bad arguments are reported even though the
    // tool does not exist, so they are examined before the tool is looked up. A string holding
    // "{}" is not parsed into an object.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(request(service, "tools/call", c.params), c.expected);
    }
    EXPECT_TRUE(service.calls.empty());
}

// The server fills in missing arguments but otherwise hands them over untouched: a key named
// "extra" and a null inside an array both arrive.
TEST(ToolCall, ArgumentsReachTheServiceAsGiven) {
    FakeService service;
    request(service, "tools/call", callParams("qivo_get_status", std::nullopt));
    // A null arguments member reads as none, like a null params.
    request(service, "tools/call", callParams("qivo_get_status", AgentJSON()));
    const AgentJSON given = AgentJSON::object({{"limit", 3}, {"extra", AgentJSON::array({nullptr})}});
    request(service, "tools/call", callParams("qivo_list_meetings", given));
    // Must stop the test on failure, since the calls are indexed below.
    ASSERT_EQ(service.calls.size(), 3u);
    // Omitted and null arguments both arrive as an empty object, so the service need not handle
    // null.
    const AgentJSON noArguments =
        AgentJSON::object({{"tool", "qivo_get_status"}, {"arguments", JSONObject()}});
    EXPECT_EQ(service.calls[0], noArguments);
    EXPECT_EQ(service.calls[1], noArguments);
    EXPECT_EQ(service.calls[2], AgentJSON::object({{"tool", "qivo_list_meetings"}, {"arguments", given}}));
}

// The tools/call result of one call whose service answers with `answer`.
std::string callWith(const std::string& tool, FakeService::Answer answer) {
    FakeService service;
    service.answer = std::move(answer);
    const std::string response = request(service, "tools/call", callParams(tool));
    // Written straight as text, the response must still be canonical.
    EXPECT_EQ(response, AgentJSON::decode(response).text());
    // The line above has shown the response to be canonical, so decoding and writing it again does
    // not hide a difference in key order or escaping from the caller's comparison.
    return resultOf(response).text();
}

// Captures a copy, as the answer is called long after this function's parameter is gone.
FakeService::Answer returning(AgentJSON value) {
    return [value](const std::string&, const AgentJSON&) { return value; };
}

// A template so that the error keeps its own type. Held as a common base class it would be sliced
// when thrown, and the different treatment of AgentFailure, CancelledError and other exceptions
// could not be tested.
template <typename Error>
FakeService::Answer throwing(Error error) {
    return [error](const std::string&, const AgentJSON&) -> AgentJSON { throw error; };
}

// A value whose canonical text is exactly n bytes: {"x":"..."}.
AgentJSON valueOfSize(std::size_t n) {
    // The frame {"x":""} takes 8 bytes, and each a adds one because it needs no escape: n = 10
    // gives {"x":"aa"}. A size under 8 would wrap around, since size_t has no negative values.
    return AgentJSON::object({{"x", std::string(n - 8, 'a')}});
}

// The outcome is written twice when it is an object, once as escaped text in content and once as
// structuredContent; other values appear as text alone. Failures follow the same pattern with
// isError true.
TEST(ToolCall, OutcomesAreShapedIntoToolResults) {
    // Shared by two cases: an exception that is not an AgentFailure, whose own text "bad file"
    // must not show, and a value holding NaN, which the tool returned normally but which cannot be
    // written as JSON.
    const std::string unavailable =
        R"({"content":[{"text":"{\"error\":{\"code\":\"unavailable\",\"message\":\"Local data is unavailable or has )"
        R"(an unsupported format\",\"recommended_action\":\"Correct the request or access settings before )"
        R"(retrying.\",\"retryable\":false}}","type":"text"}],"isError":true,"structuredContent":{"error":{"code":)"
        R"("unavailable","message":"Local data is unavailable or has an unsupported format","recommended_action":)"
        R"("Correct the request or access settings before retrying.","retryable":false}}})";
    // Replaces the whole value when it is over the limit, so no shortened data is sent.
    const std::string tooLarge =
        R"({"content":[{"text":"{\"error\":{\"code\":\"response_too_large\",\"message\":\"Use smaller limit or a )"
        R"(narrower query\",\"recommended_action\":\"Correct the request or access settings before )"
        R"(retrying.\",\"retryable\":false}}","type":"text"}],"isError":true,"structuredContent":{"error":{"code":)"
        R"("response_too_large","message":"Use smaller limit or a narrower query","recommended_action":"Correct the )"
        R"(request or access settings before retrying.","retryable":false}}})";
    const struct {
        const char* description;
        // Matters beyond the lookup: the same object with format "text" is split into two content
        // items for qivo_get_transcript but not for qivo_get_summary.
        std::string tool;
        FakeService::Answer answer;
        std::string expected;
    } cases[] = {
        {"an object", "qivo_get_status", returning(AgentJSON::object({{"b", 1}, {"a", "x/y"}})),
         R"({"content":[{"text":"{\"a\":\"x/y\",\"b\":1}","type":"text"}],"isError":false,)"
         R"("structuredContent":{"a":"x/y","b":1}})"},
        {"an array has no structured content", "qivo_list_summary_models",
         returning(AgentJSON::array({1, "two"})),
         R"({"content":[{"text":"[1,\"two\"]","type":"text"}],"isError":false})"},
        {"a string has no structured content", "qivo_list_summary_models", returning(AgentJSON("plain")),
         R"({"content":[{"text":"\"plain\"","type":"text"}],"isError":false})"},
        {"null has no structured content", "qivo_list_summary_models", returning(AgentJSON()),
         R"({"content":[{"text":"null","type":"text"}],"isError":false})"},
        {"the transcript's text form", "qivo_get_transcript",
         returning(AgentJSON::object({{"format", "text"},
                                      {"text", "[00:01] Ann: hi\n[00:02] Bo: \"yo\""},
                                      {"next_cursor", nullptr}})),
         R"({"content":[{"text":"{\"format\":\"text\",\"next_cursor\":null}","type":"text"},)"
         R"({"text":"[00:01] Ann: hi\n[00:02] Bo: \"yo\"","type":"text"}],"isError":false})"},
        {"the transcript's segments form", "qivo_get_transcript",
         returning(AgentJSON::object({{"format", "segments"}, {"text", "x"}})),
         R"({"content":[{"text":"{\"format\":\"segments\",\"text\":\"x\"}","type":"text"}],"isError":false,)"
         R"("structuredContent":{"format":"segments","text":"x"}})"},
        {"a text form whose text is no string", "qivo_get_transcript",
         returning(AgentJSON::object({{"format", "text"}, {"text", 5}})),
         R"({"content":[{"text":"{\"format\":\"text\",\"text\":5}","type":"text"}],"isError":false,)"
         R"("structuredContent":{"format":"text","text":5}})"},
        {"the text form belongs to the transcript tool only", "qivo_get_summary",
         returning(AgentJSON::object({{"format", "text"}, {"text", "x"}})),
         R"({"content":[{"text":"{\"format\":\"text\",\"text\":\"x\"}","type":"text"}],"isError":false,)"
         R"("structuredContent":{"format":"text","text":"x"}})"},
        {"an agent failure with details", "qivo_get_meeting",
         throwing(AgentFailure("not_found", "Meeting not found", AgentJSON::object({{"id", "A"}}))),
         R"({"content":[{"text":"{\"error\":{\"code\":\"not_found\",\"details\":{\"id\":\"A\"},\"message\":\"Meeting )"
         R"(not found\",\"recommended_action\":\"Correct the request or access settings before )"
         R"(retrying.\",\"retryable\":false}}","type":"text"}],"isError":true,"structuredContent":{"error":{"code":)"
         R"("not_found","details":{"id":"A"},"message":"Meeting not found","recommended_action":"Correct the )"
         R"(request or access settings before retrying.","retryable":false}}})"},
        {"a retryable failure", "qivo_create_task", throwing(AgentFailure("busy", "Busy")),
         R"({"content":[{"text":"{\"error\":{\"code\":\"busy\",\"message\":\"Busy\",\"recommended_action\":\"Wait )"
         R"(for the current Qivo operation to finish, then retry the same request_id.\",\"retry_after_ms\":1000,)"
         R"(\"retryable\":true}}","type":"text"}],"isError":true,"structuredContent":{"error":{"code":"busy",)"
         R"("message":"Busy","recommended_action":"Wait for the current Qivo operation to finish, then retry the )"
         R"(same request_id.","retry_after_ms":1000,"retryable":true}}})"},
        {"another error", "qivo_get_meeting", throwing(std::runtime_error("bad file")), unavailable},
        {"a value without text", "qivo_get_status",
         returning(AgentJSON::object({{"n", std::numeric_limits<double>::quiet_NaN()}})), unavailable},
        {"2,000,001 bytes", "qivo_get_status", returning(valueOfSize(2'000'001)), tooLarge},
        {"2,000,001 bytes of a transcript in text form", "qivo_get_transcript",
         returning(AgentJSON::object({{"format", "text"}, {"text", std::string(2'000'001 - 27, 'a')}})),
         tooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // The last case counts the text although it is sent apart from the rest. The frame
        // {"format":"text","text":""} takes 27 bytes, so 2,000,001 - 27 letters make the value one
        // byte too large.
        EXPECT_EQ(callWith(c.tool, c.answer), c.expected);
    }
}

// The limit applies to the value's own text, not to the response, which here holds the value twice
// and is more than double that size.
TEST(ToolCall, AResultOfExactlyTheLimitPasses) {
    const AgentJSON value = valueOfSize(maxResultBytes);
    ASSERT_EQ(value.text().size(), 2'000'000u);
    const AgentJSON result = toolResult("qivo_get_status", value);
    EXPECT_EQ(result["isError"], AgentJSON(false));
    EXPECT_EQ(result["structuredContent"], value);
    // One byte more turns the result into an error, so the limit itself is still allowed.
    EXPECT_EQ(toolResult("qivo_get_status", valueOfSize(maxResultBytes + 1))["isError"], AgentJSON(true));
}

// A transcript can be handed over as one value with the text inside, or as the rest and the text
// separately. Both ways must give the same bytes, also when the size limit turns them into an
// error.
TEST(ToolCall, APlainTextKeptApartIsWrittenAsIfItWereInTheValue) {
    const AgentJSON rest = AgentJSON::object({{"format", "text"}, {"meeting_id", "M"}});
    // Lines and quotes, so the escaped text is longer than the text itself.
    const auto textOfWhole = [&](std::size_t bytes) {
        // Takes 17 bytes as it is and 20 when written as JSON, because two quotes and a line break
        // each become two characters.
        std::string text = "\"[00:01] A\": one\n";
        JSONObject whole = *rest.object();
        whole.set("text", AgentJSON(text));
        // Measures the value with escapes and frame before padding, 64 bytes here. Each x then
        // adds one byte, so a target of 2,000,000 gets 1,999,936 of them. The target must not be
        // smaller than this base.
        const std::size_t base = AgentJSON(whole).text().size();
        text.append(bytes - base, 'x');
        return text;
    };
    // The largest size that passes and the smallest that does not. A count that ignored the
    // escapes of the separate text would go wrong at the second.
    for (const std::size_t size : {maxResultBytes, maxResultBytes + 1}) {
        SCOPED_TRACE(size);
        const std::string text = textOfWhole(size);
        JSONObject whole = *rest.object();
        whole.set("text", AgentJSON(text));
        // Confirms the computed size first, since a wrong padding would make both outcomes below
        // meaningless.
        ASSERT_EQ(AgentJSON(whole).text().size(), size);
        std::string inside;
        // The value is moved in here, so it must not be used afterwards; the separate form below
        // is built from rest and text.
        writeToolResult("qivo_get_transcript", AgentJSON(std::move(whole)), inside);
        std::string apart;
        writeToolResult("qivo_get_transcript", ToolResult(rest, text), apart);
        EXPECT_EQ(apart, inside);
        const AgentJSON result = AgentJSON::decode(apart);
        EXPECT_EQ(result["isError"], AgentJSON(size > maxResultBytes));
        // Over the limit both forms give the error result, which has a different content, so the
        // split is checked just for the size that passes.
        if (size <= maxResultBytes) {
            const JSONArray& content = *result["content"].array();
            ASSERT_EQ(content.size(), 2u);
            EXPECT_EQ(content[0]["text"], AgentJSON(rest.text()));
            EXPECT_EQ(content[1]["text"], AgentJSON(text));
            // The text form leaves structuredContent out; repeating the rest there would suggest
            // it was the complete value.
            EXPECT_TRUE(result["structuredContent"].isNull());
        }
    }
}

// An unknown name is a well-formed call, so it gets a result with isError and not a protocol
// error. The name comes back as the message.
TEST(ToolCall, UnknownToolsAreErrorResultsThatNeverReachTheService) {
    FakeService service;
    const AgentJSON result = resultOf(request(service, "tools/call", callParams("qivo_no_such_tool")));
    EXPECT_EQ(result["isError"], AgentJSON(true));
    EXPECT_EQ(result["structuredContent"]["error"]["code"], AgentJSON("unknown_tool"));
    EXPECT_EQ(result["structuredContent"]["error"]["message"], AgentJSON("qivo_no_such_tool"));
    EXPECT_TRUE(service.calls.empty());
}

// Cancellation must pass through the layer that turns other exceptions into an "unavailable"
// result; caught there, it would produce a response to a request that was given up.
TEST(ToolCall, ACancelledCallHasNoResponse) {
    FakeService service;
    service.answer = throwing(platform::CancelledError());
    EXPECT_EQ(request(service, "tools/call", callParams("qivo_read_live_events")), "no response");
}

// Carries headers that pass each check, so a test case changes just the one it is about. The names
// are lower case, which withHeader() and without() rely on.
HTTPExchangeRequest post(std::string body) {
    return {"POST",
            "/mcp",
            {{"content-type", "application/json"}, {"accept", "application/json, text/event-stream"}},
            std::move(body)};
}

// Works on its own copy and returns it, so calls can be nested. It compares names exactly: a name
// in another case is added as a new header and does not replace the old one.
HTTPExchangeRequest withHeader(HTTPExchangeRequest request, std::string name, std::string value) {
    for (auto& [key, old] : request.headers) {
        if (key == name) {
            old = std::move(value);
            return request;
        }
    }
    request.headers.emplace_back(std::move(name), std::move(value));
    return request;
}

// Removes each header with exactly this name; nothing happens when there is none.
HTTPExchangeRequest without(HTTPExchangeRequest request, std::string_view name) {
    std::erase_if(request.headers, [&](const auto& header) { return header.first == name; });
    return request;
}

// Refusals of the HTTP layer and unreadable messages carry a status of 400 or above and a null id.
// Once an id can be read, an error travels with status 200 and that id, as the invalid method case
// shows. A missing Accept passes, while a missing Content-Type does not.
TEST(HTTPExchange, StatusesFollowTheStatelessTransport) {
    FakeService service;
    // A single tool keeps the expected tools/list result short.
    service.tools = {AgentTools::find("qivo_get_status")};
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
    // Builds the body of a refusal. The message goes in unescaped, so it must not contain quotes.
    // The code changes for a parse error alone; the other refusals use the default.
    auto refusal = [](const std::string& message, int code = -32600) {
        return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message +
               R"("},"id":null,"jsonrpc":"2.0"})";
    };
    const struct {
        const char* description;
        HTTPExchangeRequest request;
        int status;
        std::string body;
    } cases[] = {
        {"a request", post(ping), 200, pong},
        {"GET",
         {"GET", "/mcp", {{"accept", "text/event-stream"}}, ""},
         405,
         refusal("Invalid Request: Method not allowed")},
        {"DELETE", {"DELETE", "/mcp", {}, ""}, 405, refusal("Invalid Request: Method not allowed")},
        {"Accept without JSON", withHeader(post(ping), "accept", "text/event-stream"), 406,
         refusal("Invalid Request: Accept must allow application/json")},
        {"Accept application/*", withHeader(post(ping), "accept", "text/html, application/*;q=0.5"), 200,
         pong},
        {"Accept */*", withHeader(post(ping), "accept", "*/*"), 200, pong},
        {"Accept with parameters", withHeader(post(ping), "accept", " Application/JSON ; q=1"), 200, pong},
        {"no Accept", without(post(ping), "accept"), 200, pong},
        {"text/plain", withHeader(post(ping), "content-type", "text/plain"), 415,
         refusal("Invalid Request: Content-Type must be application/json")},
        {"JSON as a suffix", withHeader(post(ping), "content-type", "application/json-seq"), 415,
         refusal("Invalid Request: Content-Type must be application/json")},
        {"no Content-Type", without(post(ping), "content-type"), 415,
         refusal("Invalid Request: Content-Type must be application/json")},
        {"Content-Type in another case, with a charset",
         withHeader(post(ping), "content-type", "Application/JSON; charset=utf-8"), 200, pong},
        {"a header name in another case",
         withHeader(without(post(ping), "content-type"), "Content-TYPE", "application/json"), 200, pong},
        {"a supported protocol version", withHeader(post(ping), "mcp-protocol-version", "2025-06-18"), 200,
         pong},
        {"the oldest protocol version", withHeader(post(ping), "mcp-protocol-version", "2024-11-05"), 200,
         pong},
        {"an unknown protocol version", withHeader(post(ping), "mcp-protocol-version", "2099-01-01"), 400,
         refusal("Invalid Request: Unsupported protocol version")},
        {"two protocol versions", withHeader(post(ping), "mcp-protocol-version", "2025-06-18, 2025-03-26"),
         400, refusal("Invalid Request: Unsupported protocol version")},
        {"a notification", post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), 202, ""},
        {"a cancellation",
         post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"), 202, ""},
        {"a response", post(R"({"jsonrpc":"2.0","id":1,"result":{}})"), 202, ""},
        {"not JSON", post("{"), 400, refusal("Parse error", -32700)},
        {"a batch", post("[" + ping + "]"), 400, refusal("Invalid Request: batches are not supported")},
        {"an invalid request with an id", post(R"({"jsonrpc":"2.0","id":"a","method":5})"), 200,
         R"({"error":{"code":-32600,"message":"Invalid Request: method must be a string"},"id":"a","jsonrpc":"2.0"})"},
        {"an unknown method", post(R"({"jsonrpc":"2.0","id":2,"method":"prompts/list"})"), 200,
         R"({"error":{"code":-32601,"message":"Method not found"},"id":2,"jsonrpc":"2.0"})"},
        {"initialize, without list changes",
         post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})"),
         200,
         R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)"
         R"("protocolVersion":"2025-03-26","serverInfo":{"name":"qivo","version":"1.3.0"}}})"},
        {"tools/list without initialize", post(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"), 200,
         resultText(RequestId::integer(3),
                    AgentJSON::object(
                        {{"tools", AgentJSON::array({toolEntry(*AgentTools::find("qivo_get_status"))})}}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // A new exchange for each case, without a session: tools/list is answered although no
        // initialize came before it.
        const HTTPExchangeResponse response = exchange(service, c.request);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        // A 202 has an empty body and therefore no type; the other statuses, refusals included,
        // carry JSON.
        EXPECT_EQ(response.header("content-type"),
                  c.status == 202 ? std::nullopt : std::optional<std::string_view>("application/json"));
        // A 405 has to name the methods that would work, and here POST is the one.
        EXPECT_EQ(response.header("allow"),
                  c.status == 405 ? std::optional<std::string_view>("POST") : std::nullopt);
        // The transport keeps no session, so a client must never be given an id to send back.
        EXPECT_EQ(response.header("mcp-session-id"), std::nullopt);
    }
}

// Takes a call the whole way, from the raw body to the service and back, with a string id that
// must keep its quotes.
TEST(HTTPExchange, ToolCallsReachTheService) {
    FakeService service;
    service.answer = returning(AgentJSON::object({{"ok", true}}));
    const HTTPExchangeResponse response = exchange(
        service,
        post(R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"qivo_get_status"}})"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body,
              R"({"id":"c","jsonrpc":"2.0","result":{"content":[{"text":"{\"ok\":true}","type":"text"}],)"
              R"("isError":false,"structuredContent":{"ok":true}}})");
    // Exactly one call: the service must not be asked again while the response is written.
    EXPECT_EQ(service.calls.size(), 1u);
}

}  // namespace
}  // namespace qivo::mcp
