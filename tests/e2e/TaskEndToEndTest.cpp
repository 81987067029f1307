// The real binary over stdio with the app closed: a task project read in pages while the app's file
// changes under it, and the receipts of earlier write requests.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "StdioSession.h"
#include "fixtures/Identifiers.h"
#include "json/AgentFailure.h"
#include "json/Base64.h"

namespace qivo::test {
namespace {

// The same id stands in the task file and in the calls, so a lookup by it finds all 150 tasks.
constexpr const char* project = "C3D4E5F6-A7B8-4C9D-8E0F-1A2B3C4D5E6F";
// No document here contains this id; it serves only as the scope of a connection that must not see
// the project above.
constexpr const char* otherProject = "7E9A1B3C-2D4F-4A6B-8C0D-E1F2A3B4C5D6";

// The task file as the app would leave it. Only the first title varies between two calls, so a
// second document differs from the first by a rename alone. Even numbers are done, which makes 75
// open and 75 completed tasks.
AgentJSON document(const std::string& firstTitle) {
    JSONArray tasks;
    for (unsigned n = 1; n <= 150; ++n) {
        char order[16];
        // Padded with zeros so that order as text is order by number: "k0002" comes before
        // "k0010", while "k2" would come after "k10".
        std::snprintf(order, sizeof order, "k%04u", n);
        tasks.push_back(AgentJSON::object({{"id", numberedUUID(n)},
                                           {"projectID", project},
                                           {"title", n == 1 ? firstTitle : "Task " + std::to_string(n)},
                                           {"notes", "long notes"},
                                           {"orderKey", order},
                                           {"isDone", n % 2 == 0},
                                           {"clocks", AgentJSON::object({{"title", 1}})}}));
    }
    // A receipt is kept as the base64 of its JSON text. "r-broken" is valid base64 of a text that
    // is not valid JSON, so it fails only at the inner decoding.
    const AgentJSON applied = AgentJSON::object({{"result", AgentJSON::object({{"project_id", project}})}});
    return AgentJSON::object({
        {"version", 5},
        {"projects", AgentJSON::array({AgentJSON::object({{"id", project}, {"name", "Release"}})})},
        {"tasks", AgentJSON(std::move(tasks))},
        {"agent",
         AgentJSON::object({{"receipts", AgentJSON::object({{"r-applied", base64Encode(applied.text())},
                                                            {"r-broken", base64Encode("{")}})}})},
    });
}

TEST(TaskEndToEnd, ProjectInPagesAndReceipts) {
    LibraryBuilder library;
    library.tasks(document("Task 1"));
    library.allowEverything();
    StdioSession session(library);
    // Returns the whole answer, so that a caller can look at either the error flag or the content.
    // A null cursor is left out of the arguments and asks for the first page.
    const auto read = [&](const AgentJSON& cursor) {
        AgentJSON arguments = AgentJSON::object({{"project_id", project}});
        if (!cursor.isNull()) arguments.object()->set("cursor", cursor);
        return session.callTool("qivo_get_task_project", arguments);
    };

    const AgentJSON first = read(AgentJSON())["structuredContent"];
    // Fatal, because the next lines dereference the array.
    ASSERT_NE(first["items"].array(), nullptr) << first;
    EXPECT_EQ(first["items"].array()->size(), 100u);
    EXPECT_EQ(first["complete"], AgentJSON(false));
    // Every task in the file has notes, so their absence here means that the page drops them.
    EXPECT_FALSE((*first["items"].array())[0].object()->contains("notes"));
    const AgentJSON second = read(first["next_cursor"])["structuredContent"];
    EXPECT_EQ(second["items"].array()->size(), 50u);
    EXPECT_EQ(second["complete"], AgentJSON(true));
    // The counts are those of the project, not of the page: this page holds 50 tasks, yet 75 are
    // open and 75 completed.
    EXPECT_EQ(second["open_count"], AgentJSON(75));
    EXPECT_EQ(second["completed_count"], AgentJSON(75));

    // The app renames a task: the next page refuses, a new first page shows the title.
    library.tasks(document("Renamed"));
    // The same cursor was accepted above, so only the changed file can be the reason for the
    // refusal.
    const AgentJSON refused = read(first["next_cursor"]);
    EXPECT_EQ(refused["isError"], AgentJSON(true));
    EXPECT_EQ(refused["structuredContent"]["error"]["code"], AgentJSON("snapshot_changed"));
    EXPECT_EQ((*read(AgentJSON())["structuredContent"]["items"].array())[0]["title"], AgentJSON("Renamed"));

    const auto receipt = [&](const char* request) {
        return session.callTool("qivo_get_task_request",
                                AgentJSON::object({{"project_id", project}, {"request_id", request}}));
    };
    EXPECT_EQ(receipt("r-applied")["structuredContent"],
              AgentJSON::object({{"request_id", "r-applied"},
                                 {"status", "applied"},
                                 {"result", AgentJSON::object({{"project_id", project}})}}));
    // A request without a receipt is an ordinary answer which says that the same request may be
    // sent again.
    EXPECT_EQ(receipt("r-lost")["structuredContent"],
              AgentJSON::object(
                  {{"request_id", "r-lost"}, {"status", "not_recorded"}, {"retry_same_request", true}}));
    // An unreadable receipt must be an error and not "not_recorded", which would invite a retry of
    // a write that may have been applied.
    const AgentJSON broken = receipt("r-broken");
    EXPECT_EQ(broken["isError"], AgentJSON(true));
    EXPECT_EQ(broken["structuredContent"]["error"]["message"],
              AgentJSON("Local data is unavailable or has an unsupported format"));
}

TEST(TaskEndToEnd, TaskScopeOfTheConnection) {
    LibraryBuilder library;
    library.tasks(document("Task 1"));
    library.allowEverything();
    // The connection is confined to a project that the file does not contain, while every call
    // below names the one it does contain.
    StdioSession session(library, {"--task-project", otherProject});
    const AgentJSON page =
        session.callTool("qivo_get_task_project", AgentJSON::object({{"project_id", project}}));
    EXPECT_EQ(page["structuredContent"]["error"],
              AgentFailure("not_found", "Task project unavailable in this connection").json());
    // This receipt exists and is readable without the scope, as the test above shows; here the
    // answer does not give away that it is there.
    const AgentJSON request = session.callTool(
        "qivo_get_task_request", AgentJSON::object({{"project_id", project}, {"request_id", "r-applied"}}));
    EXPECT_EQ(request["structuredContent"]["error"]["message"],
              AgentJSON("Request unavailable in this connection"));
    EXPECT_EQ(
        session.callTool("qivo_list_task_projects", AgentJSON(JSONObject{}))["structuredContent"]["total"],
        AgentJSON(0));
}

}  // namespace
}  // namespace qivo::test
