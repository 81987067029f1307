// The real binary over stdio on a fixture library, with the bridge peer as the running app:
// forwarding, status, access gating, and hostile input on the protocol stream.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "StdioSession.h"
#include "catalog/AgentTools.h"
#include "fixtures/Identifiers.h"
#include "fixtures/JSON.h"
#include "json/AgentFailure.h"

namespace qivo::test {
namespace {

using test::projectA;
constexpr const char* projectB = "7E9A1B3C-2D4F-4A6B-8C0D-E1F2A3B4C5D6";
// The fixture puts this meeting in projectA and meetingB in projectB, so a connection limited to
// projectA reaches the first and not the second.
constexpr const char* meetingA = "9F1E2D3C-4B5A-4968-8776-655443322110";
constexpr const char* meetingB = "2A3B4C5D-6E7F-4819-9A2B-3C4D5E6F7A8B";
// Never added to the library. It appears only as the second meeting of the merge call, whose
// arguments must reach the app as they were sent.
constexpr const char* otherMeeting = "6C7D8E9F-0A1B-4C2D-8E3F-4A5B6C7D8E9F";
// This project, the group and the task below are not stored in the library either; they only
// travel as arguments.
constexpr const char* taskProject = "C3D4E5F6-A7B8-4C9D-8E0F-1A2B3C4D5E6F";
constexpr const char* group = "D1E2F3A4-B5C6-4D7E-8F90-A1B2C3D4E5F6";
constexpr const char* task = "11111111-2222-4333-8444-555555555555";
// A made-up revision with the right shape: 64 characters, as long as the document revisions that
// the search test expects.
const std::string revision(64, 'a');

using test::json;

// Takes the error out of a failed tool result. A result that is not an error fails the test here,
// but the function still returns, so the caller's own comparison runs too.
AgentJSON errorOf(const AgentJSON& result) {
    EXPECT_EQ(result["isError"], AgentJSON(true)) << result.text();
    return result["structuredContent"]["error"];
}

// The shared starting point is two meetings in different projects with all access allowed. The
// tests then vary one side at a time: the peer's options, the settings file or the helper's
// command line. The helper is started in each test body and not here, so that these choices are in
// place before it runs.
class StdioEndToEnd : public ::testing::Test {
  protected:
    StdioEndToEnd() {
        library.addMeeting({.id = meetingA, .projectID = projectA});
        library.addMeeting({.id = meetingB, .projectID = projectB});
        library.allowEverything();
    }

    LibraryBuilder library;
};

// Without a script the peer answers with the tool and arguments it received, so the reply shows
// exactly what the helper forwarded, including the scope keys it adds.
TEST_F(StdioEndToEnd, EveryForwardedToolReachesTheAppWithItsScope) {
    // Declared before the session, so the peer is running when the helper starts and is destroyed
    // only after the session.
    BridgePeer app(library);
    StdioSession session(library, {"--meeting-project", projectA, "--task-project", taskProject});
    const AgentJSON meetingScope = AgentJSON::array({projectA});
    const AgentJSON taskScope = AgentJSON::array({taskProject});
    // One row for each tool that is forwarded to the app, with arguments valid enough to pass the
    // helper's own checks. A new forwarded tool needs a row here, or the count at the end of the
    // test no longer matches.
    const struct {
        const char* tool;
        AgentJSON arguments;
    } calls[] = {
        {"qivo_move_meeting",
         AgentJSON::object(
             {{"meeting_id", meetingA}, {"project_id", projectA}, {"expected_revision", revision}})},
        {"qivo_rename_meeting",
         AgentJSON::object(
             {{"meeting_id", meetingA}, {"title", "Renamed"}, {"expected_revision", revision}})},
        {"qivo_regenerate_summary", AgentJSON::object({{"meeting_id", meetingA},
                                                       {"provider", "p"},
                                                       {"model", "m"},
                                                       {"request_id", "r1"},
                                                       {"expected_transcript_revision", revision}})},
        {"qivo_merge_meetings",
         AgentJSON::object(
             {{"meeting_ids", AgentJSON::array({meetingA, otherMeeting})}, {"request_id", "r1"}})},
        {"qivo_get_merge_job", AgentJSON::object({{"request_id", "r1"}})},
        {"qivo_list_summary_models", AgentJSON(JSONObject{})},
        {"qivo_get_summary_job", AgentJSON::object({{"meeting_id", meetingA}, {"request_id", "r1"}})},
        {"qivo_create_task_project", AgentJSON::object({{"name", "P"}, {"request_id", "r1"}})},
        {"qivo_create_task_assignee", AgentJSON::object({{"name", "A"}, {"request_id", "r1"}})},
        {"qivo_create_task_group",
         AgentJSON::object({{"project_id", taskProject}, {"name", "G"}, {"request_id", "r1"}})},
        {"qivo_rename_task_group", AgentJSON::object({{"project_id", taskProject},
                                                      {"group_id", group},
                                                      {"name", "G"},
                                                      {"expected_revision", revision},
                                                      {"request_id", "r1"}})},
        {"qivo_move_task_group", AgentJSON::object({{"project_id", taskProject},
                                                    {"group_id", group},
                                                    {"position", 0},
                                                    {"expected_revision", revision},
                                                    {"request_id", "r1"}})},
        {"qivo_delete_task_group", AgentJSON::object({{"project_id", taskProject},
                                                      {"group_id", group},
                                                      {"expected_revision", revision},
                                                      {"request_id", "r1"}})},
        {"qivo_apply_task_changes",
         AgentJSON::object(
             {{"project_id", taskProject},
              {"request_id", "r1"},
              {"operations",
               json(R"([{"type":"create_group","op_id":"c1","temp_id":"g1","name":"Inbox"}])")}})},
        {"qivo_set_task_date",
         AgentJSON::object(
             {{"task_id", task}, {"date", nullptr}, {"request_id", "r1"}, {"expected_revision", revision}})},
        {"qivo_create_task",
         AgentJSON::object({{"title", "T"},
                            {"project_id", taskProject},
                            {"request_id", "r1"},
                            {"source_ref", AgentJSON::object({{"meeting_id", meetingA}})}})},
        {"qivo_update_task",
         AgentJSON::object(
             {{"task_id", task}, {"request_id", "r1"}, {"expected_revision", revision}, {"title", "New"}})},
        {"qivo_set_task_completed", AgentJSON::object({{"task_id", task},
                                                       {"request_id", "r1"},
                                                       {"expected_revision", revision},
                                                       {"completed", true}})},
        {"qivo_delete_task",
         AgentJSON::object({{"task_id", task}, {"request_id", "r1"}, {"expected_revision", revision}})},
    };
    std::size_t count = 0;
    for (const auto& c : calls) {
        SCOPED_TRACE(c.tool);
        const bool taskChange = AgentTools::taskMutations().contains(c.tool);
        // A copy, because the expected arguments gain a scope key while the call itself must go
        // out without it.
        JSONObject sent = *c.arguments.object();
        // Exactly one scope key is expected, chosen by the catalog. For example, qivo_move_meeting
        // gains _meeting_projects with projectA, while qivo_create_task gains _task_projects with
        // taskProject, even though its source_ref names a meeting.
        sent.set(taskChange ? "_task_projects" : "_meeting_projects", taskChange ? taskScope : meetingScope);
        const AgentJSON result = session.callTool(c.tool, c.arguments);
        // Compared with false, not merely checked for not being true, so the key has to be
        // present.
        EXPECT_EQ(result["isError"], AgentJSON(false));
        EXPECT_EQ(result["structuredContent"],
                  AgentJSON::object({{"tool", c.tool}, {"arguments", AgentJSON(sent)}}));
        ++count;
    }
    // Ties the table to the catalog: changing tools and reads answered by the app together must
    // equal the number of rows.
    EXPECT_EQ(count, AgentTools::mutations().size() + AgentTools::appReads().size());
}

TEST_F(StdioEndToEnd, FailuresOfTheAppArriveWithThisSidesAdvice) {
    // The script is keyed by tool name, and each entry makes the peer answer that tool with either
    // an error or a result.
    const std::string script =
        library
            .supportFile("script.json", R"({"qivo_rename_meeting":{"error":{"code":"busy",)"
                                        R"("message":"Qivo is exporting","details":{"job":1},)"
                                        R"("retryable":false}},"qivo_get_merge_job":{"result":[1,2]}})")
            .string();
    BridgePeer app(library, {"--script", script});
    StdioSession session(library);
    const AgentJSON error = errorOf(session.callTool(
        "qivo_rename_meeting",
        AgentJSON::object({{"meeting_id", meetingB}, {"title", "X"}, {"expected_revision", revision}})));
    // The expected failure is built from the code, message and details alone. The retryable flag
    // in the script is not passed on, so whatever else the client sees must be what AgentFailure
    // derives on this side.
    EXPECT_EQ(error, AgentFailure("busy", "Qivo is exporting", json(R"({"job":1})")).json());

    // A result that is not an object is relayed as text only: structured content must be an object.
    const AgentJSON list = session.callTool("qivo_get_merge_job", AgentJSON::object({{"request_id", "r1"}}));
    EXPECT_EQ(list["content"], json(R"([{"type":"text","text":"[1,2]"}])"));
    // A default value is null, which is also how an absent key reads.
    EXPECT_EQ(list["structuredContent"], AgentJSON());
}

// Each block has its own helper and peer, which end with the block, so no peer from an earlier
// block can answer a later one.
TEST_F(StdioEndToEnd, StatusReportsTheApp) {
    const AgentJSON none(JSONObject{});
    {
        // No peer runs here. The status call itself still succeeds and carries the connection
        // failure inside its app field.
        StdioSession session(library);
        const AgentJSON status = session.callTool("qivo_get_status", none)["structuredContent"];
        EXPECT_EQ(status["app"]["available"], AgentJSON(false));
        EXPECT_EQ(status["app"]["error"]["code"], AgentJSON("app_unavailable"));
        EXPECT_EQ(status["task_writes_available"], AgentJSON(false));
    }
    {
        BridgePeer app(library, {"--task-writes"});
        StdioSession session(library);
        const AgentJSON status = session.callTool("qivo_get_status", none)["structuredContent"];
        EXPECT_EQ(status["app"]["contract_version"], AgentJSON(2));
        EXPECT_EQ(status["task_writes_available"], AgentJSON(true));
        // The settings allow everything, yet meeting writes stay unavailable because this peer was
        // started with task writes only. Both the settings and the app have a say.
        EXPECT_EQ(status["meeting_writes_available"], AgentJSON(false));
    }
    {
        // The helper's contract is version 2, as the block above shows, so a peer at version 3
        // does not match. Its offer of task writes must then count for nothing.
        BridgePeer app(library, {"--contract-version", "3", "--task-writes"});
        StdioSession session(library);
        const AgentJSON status = session.callTool("qivo_get_status", none)["structuredContent"];
        const AgentFailure mismatch("incompatible_version",
                                    "Running Qivo and MCP helper have different contracts");
        // Comparing the whole object also proves that no other detail of the mismatched app is
        // passed along.
        EXPECT_EQ(status["app"], AgentJSON::object({{"available", false}, {"error", mismatch.json()}}));
        EXPECT_EQ(status["task_writes_available"], AgentJSON(false));
        EXPECT_EQ(errorOf(session.callTool("qivo_list_summary_models", none)), mismatch.json())
            << "the call itself is never sent";
    }
    {
        // This peer accepts batches but not field updates inside them, so the helper has to look
        // at the operations and not only at the tool: the create_group batch goes through and the
        // update_task batch is refused.
        BridgePeer app(library, {"--no-batch-updates"});
        StdioSession session(library);
        const auto batch = [&](const char* operations) {
            return session.callTool(
                "qivo_apply_task_changes",
                AgentJSON::object(
                    {{"project_id", taskProject}, {"request_id", "r1"}, {"operations", json(operations)}}));
        };
        EXPECT_EQ(batch(R"([{"type":"create_group","op_id":"c1","temp_id":"g1","name":"Inbox"}])")["isError"],
                  AgentJSON(false));
        const std::string update = R"([{"type":"update_task","op_id":"u1","task_id":")" + std::string(task) +
                                   R"(","expected_revision":")" + revision + R"(","title":"T"}])";
        EXPECT_EQ(
            errorOf(batch(update.c_str()))["message"],
            AgentJSON("Running Qivo does not support batch task field updates; update Qivo and reconnect its "
                      "bundled MCP helper"));
    }
}

// Each row checks the gate twice: the number of tools listed, and the error for calling one tool
// regardless of whether it was listed. The last row shows why both matter, since there the tool is
// listed and only its target is out of reach.
TEST_F(StdioEndToEnd, AccessSettingsAndConnectionOptionsGateTools) {
    const AgentJSON none(JSONObject{});
    const auto toolNames = [&none](StdioSession& session) {
        std::vector<std::string> names;
        const AgentJSON listing = session.request("tools/list", none);
        for (const AgentJSON& tool : *listing["result"]["tools"].array()) {
            names.push_back(*tool["name"].string());
        }
        return names;
    };
    const AgentJSON rename =
        AgentJSON::object({{"meeting_id", meetingB}, {"title", "X"}, {"expected_revision", revision}});
    // With everything allowed there are 37 tools, as in the last row. The read-only row lists 21,
    // fewer by the 16 rows of the forwarding test that change something. Project scope hides no
    // tool; it refuses meetingB because that meeting belongs to projectB.
    const struct {
        const char* description;
        const char* settings;  // null: no settings file
        std::vector<std::string> options;
        std::size_t tools;
        const char* tool;
        AgentJSON arguments;
        const char* code;
        // Null where only the code is checked.
        const char* message;
    } cases[] = {
        {"no settings file",
         nullptr,
         {},
         0,
         "qivo_get_status",
         none,
         "access_unavailable",
         "Open Qivo Settings \u2192 MCP and enable access"},
        {"MCP switched off",
         R"({"version":1,"enabled":false,"allowTaskWrites":true,"allowMeetingWrites":true})",
         {},
         0,
         "qivo_get_status",
         none,
         "disabled",
         nullptr},
        {"tasks module off",
         R"({"version":1,"enabled":true,"allowTaskWrites":true,"allowMeetingWrites":true,)"
         R"("modules":{"meetings":true,"tasks":false}})",
         {},
         19,
         "qivo_list_tasks",
         none,
         "module_unavailable",
         nullptr},
        {"read-only connection",
         R"({"version":1,"enabled":true,"allowTaskWrites":true,"allowMeetingWrites":true})",
         {"--read-only"},
         21,
         "qivo_rename_meeting",
         rename,
         "read_only",
         nullptr},
        {"meeting outside the scope",
         R"({"version":1,"enabled":true,"allowTaskWrites":true,"allowMeetingWrites":true})",
         {"--meeting-project", projectA},
         37,
         "qivo_rename_meeting",
         rename,
         "not_found",
         "Meeting unavailable in this connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // Clears the file written by the fixture or by the previous row. Without this, the row
        // that has no settings would run with the fixture's full access. Removing a file that does
        // not exist is not an error.
        std::filesystem::remove(library.support() / "MCP/access.json");
        if (c.settings != nullptr) library.accessSettings(c.settings);
        // Started only after the settings are in place, with a new helper for each row because the
        // options are given on its command line.
        StdioSession session(library, c.options);
        EXPECT_EQ(toolNames(session).size(), c.tools);
        const AgentJSON error = errorOf(session.callTool(c.tool, c.arguments));
        EXPECT_EQ(error["code"], AgentJSON(c.code));
        if (c.message != nullptr) {
            EXPECT_EQ(error["message"], AgentJSON(c.message));
        }
    }
}

// All rows share one session, so each one also shows that the input before it did not upset the
// helper. A ping after each bad line proves that the stream is still being read and answered.
TEST_F(StdioEndToEnd, HostileInputGetsProtocolErrorsAndTheSessionGoesOn) {
    StdioSession session(library);
    // The id "after" is used by no row, so the ping's answer cannot be mistaken for the answer to
    // the line under test.
    const std::string ping = R"({"jsonrpc":"2.0","id":"after","method":"ping"})";
    const struct {
        const char* description;
        std::string line;
        // A code of -1 means that some answer must come but its error code is left open.
        int code;        // 0: no answer at all
        // Kept as JSON text so that types stay distinct: 5 must come back as a number and "7" as a
        // string.
        const char* id;  // JSON text of the echoed id; null: no id key
    } cases[] = {
        {"not JSON", "garbage {", -32700, nullptr},
        {"a batch", "[1,2]", -32600, nullptr},
        {"JSON that is not JSON-RPC", R"({"hello":"world"})", -32600, nullptr},
        {"no method", R"({"jsonrpc":"2.0","id":5})", -32600, "5"},
        {"unknown method", R"({"jsonrpc":"2.0","id":6,"method":"resources/list"})", -32601, "6"},
        {"tools/call without a name", R"({"jsonrpc":"2.0","id":"7","method":"tools/call","params":{}})",
         -32602, R"("7")"},
        {"arguments not an object",
         R"({"jsonrpc":"2.0","id":0,"method":"tools/call","params":{"name":"qivo_get_status","arguments":[1]}})",
         -32602, "0"},
        {"unknown notification", R"({"jsonrpc":"2.0","method":"notifications/whatever"})", 0, nullptr},
        {"a 50 MB line",
         R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{"pad":")" + std::string(50 << 20, 'x') +
             R"("}})",
         -1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        session.sendLine(c.line);
        session.sendLine(ping);
        // Requests run concurrently, so the two answers may come in either order.
        std::optional<AgentJSON> answer;
        bool pong = false;
        // Reads until the ping is answered and, unless the row expects silence, the bad line as
        // well. Leaving earlier would let a late answer spill into the next row.
        while (!pong || (c.code != 0 && !answer)) {
            AgentJSON message = session.next();
            if (message == json(R"({"jsonrpc":"2.0","id":"after","result":{}})")) {
                pong = true;
            } else {
                // Checked before the assignment, which would otherwise overwrite the first answer
                // unnoticed.
                EXPECT_FALSE(answer) << "a second answer: " << message;
                answer = std::move(message);
            }
        }
        // This case has to come first, because -1 would also satisfy the test for a non-zero code
        // below.
        if (c.code == -1) {
            // Whatever the answer to an oversized line, it is one protocol message.
            EXPECT_EQ((*answer)["jsonrpc"], AgentJSON("2.0"));
        } else if (c.code != 0) {
            EXPECT_EQ((*answer)["error"]["code"], AgentJSON(c.code)) << *answer;
            if (c.id == nullptr) {
                // The id must be absent, not null, when the line had none that could be echoed.
                EXPECT_FALSE(answer->object()->contains("id")) << *answer;
            } else {
                EXPECT_EQ((*answer)["id"], AgentJSON::decode(c.id));
            }
        }
    }

    // Input that ends in the middle of a line ends the session cleanly; only protocol messages came out.
    session.process().write(R"({"jsonrpc":"2.0","id":10,"method":"pi)");
    // Closing the input is what makes the half-written request final; until then the helper could
    // still be waiting for the rest of the line.
    session.process().closeInput();
    // Output is read to its end before waiting for the exit, so the helper cannot get stuck
    // writing into a full pipe.
    const std::string rest = session.process().readAll();
    EXPECT_EQ(session.process().wait(), 0);
    for (std::size_t start = 0; start < rest.size();) {
        const std::size_t end = rest.find('\n', start);
        // When the last line has no newline, end is npos and the length is far too large, but
        // substr cuts it to what is left.
        EXPECT_EQ(AgentJSON::decode(rest.substr(start, end - start))["jsonrpc"], AgentJSON("2.0"));
        // The npos case needs its own branch: adding 1 to npos gives 0, and the loop would start
        // again from the beginning.
        start = end == std::string::npos ? rest.size() : end + 1;
    }
}

// With --check the binary is run directly and not as a session: it reports on one stream, leaves
// the other empty, and its exit status tells success from failure.
TEST_F(StdioEndToEnd, CheckPrintsOneLine) {
    {
        ChildProcess check(QIVO_BINARY, {"--app-support", library.support().string(), "--check"});
        // Taking one line here and then finding nothing more to read below is what proves that
        // exactly one was printed.
        const AgentJSON line = AgentJSON::decode(*check.readLine());
        EXPECT_EQ(line.object()->size(), 2u);
        // The same full count that the access test expects when no tool is hidden.
        EXPECT_EQ(line["tools_count"], AgentJSON(37));
        EXPECT_EQ(line["status"]["source_id"], AgentJSON("local"));
        EXPECT_EQ(check.readAll(), "");
        EXPECT_EQ(check.wait(), 0);
    }
    // The first text is the whole line, including its newline. The second stops after the code, so
    // the wording that follows is left open.
    const struct {
        const char* settings;
        const char* error;
    } failures[] = {
        {nullptr, "qivo-mcp: access_unavailable: Open Qivo Settings \u2192 MCP and enable access\n"},
        {R"({"version":1,"enabled":false,"allowTaskWrites":true,"allowMeetingWrites":true})",
         "qivo-mcp: disabled: "},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.error);
        // The fixture has already written settings that allow everything, and the first row needs
        // them gone.
        std::filesystem::remove(library.support() / "MCP/access.json");
        if (f.settings != nullptr) library.accessSettings(f.settings);
        ChildProcess check(QIVO_BINARY, {"--app-support", library.support().string(), "--check"});
        // A failed check keeps standard output empty, so a caller parsing it as JSON never meets
        // the error text, which goes to standard error.
        EXPECT_EQ(check.readAll(), "");
        EXPECT_TRUE(check.readErrors().starts_with(f.error));
        EXPECT_EQ(check.wait(), 1);
    }
}

}  // namespace
}  // namespace qivo::test
