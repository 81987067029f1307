// The six task reads through the service on a fixture library: rows, filters and scope, the project
// snapshot read in pages from files that change between calls, and hostile tasks.json files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fixtures/ExpectFailure.h"
#include "fixtures/Identifiers.h"
#include "fixtures/JSON.h"
#include "fixtures/LibraryBuilder.h"
#include "fixtures/TempDir.h"
#include "json/AgentFailure.h"
#include "json/Base64.h"
#include "service/AgentService.h"

namespace qivo {
namespace {

namespace fs = std::filesystem;
using test::expectFailure;
using test::LibraryBuilder;
using test::lowerCased;
using test::numberedUUID;

// The hex letters in these ids matter: lowerCased() turns each into a different string, which is
// how the tests tell a comparison that ignores case from an exact one. An id of digits alone would
// pass either way.
constexpr const char* projectA = "A1A1A1A1-0000-4000-8000-00000000000A";
constexpr const char* projectB = "B2B2B2B2-0000-4000-8000-00000000000B";
constexpr const char* deletedProject = "C3C3C3C3-0000-4000-8000-00000000000C";
constexpr const char* groupA = "D1D1D1D1-0000-4000-8000-00000000000A";
constexpr const char* annID = "E1E1E1E1-0000-4000-8000-00000000000A";
constexpr const char* bobID = "E2E2E2E2-0000-4000-8000-00000000000B";

using test::json;

// Builds the smallest task record the tests need. Members in extra are set after the defaults, so
// a test can add isDone, assigneeID, date or deletedAt without spelling out the rest.
AgentJSON task(unsigned n, const std::string& project, std::initializer_list<JSONObject::Member> extra = {}) {
    char order[16];
    // Zero padding makes the text order of the keys the numeric order: k00002 sorts before k00010,
    // while k2 would sort after k10. The longest unsigned value needs 12 bytes with its
    // terminator, so 16 are enough.
    std::snprintf(order, sizeof order, "k%05u", n);
    AgentJSON entry = AgentJSON::object({{"id", numberedUUID(n)},
                                         {"projectID", project},
                                         {"title", "Task " + std::to_string(n)},
                                         {"orderKey", order},
                                         {"clocks", AgentJSON::object({{"title", 1}})}});
    for (const auto& [key, value] : extra) entry.object()->set(key, value);
    return entry;
}

// Each test lays out tasks.json with write() and then reads it back through call(). GoogleTest
// constructs the fixture anew for every test, so no library is shared between tests.
class TaskTools : public ::testing::Test {
  protected:
    // One service for several calls, so its snapshot caches live across them.
    AgentService service(std::set<std::string> scope = {}) {
        // An empty scope stands for an unrestricted connection, which sees every project. A scope
        // with ids in it limits the service to those projects.
        return AgentService(builder.library({}, std::move(scope)));
    }
    // Makes a new service for this one call and drops it afterwards, so no snapshot cache carries
    // over. Tests that follow a cursor through a cached snapshot keep one service() instead.
    AgentJSON call(const std::string& tool, const AgentJSON& arguments, std::set<std::string> scope = {}) {
        return service(std::move(scope)).call(tool, arguments, {});
    }

    // Replaces the whole tasks.json, so a test that changes one task has to pass every array
    // again. Groups and assignees left out are written as empty arrays.
    void write(JSONArray tasks, JSONArray projects, JSONArray groups = {}, JSONArray assignees = {},
               AgentJSON agent = AgentJSON()) {
        AgentJSON doc = AgentJSON::object({{"version", 5},
                                           {"tasks", AgentJSON(std::move(tasks))},
                                           {"projects", AgentJSON(std::move(projects))},
                                           {"groups", AgentJSON(std::move(groups))},
                                           {"assignees", AgentJSON(std::move(assignees))}});
        // Without an agent argument the member is absent from the file, not present as null.
        if (!agent.isNull()) doc.object()->set("agent", std::move(agent));
        builder.tasks(doc);
    }

    // Returns the ids in the order of the page, so comparisons check order as well as content. An
    // item whose id is missing or not a string still takes its place as "-". The page must have an
    // items array, because the pointer is used unchecked.
    static std::vector<std::string> ids(const AgentJSON& page) {
        std::vector<std::string> out;
        for (const AgentJSON& item : *page["items"].array())
            out.push_back(item["id"].string() != nullptr ? *item["id"].string() : "-");
        return out;
    }

    LibraryBuilder builder;
};

// Project B has a null deletedAt and is still listed, while the third project has a date there and
// is not. Of the groups, g-gone is deleted, g-other belongs to the deleted project, and g-lower
// names project A in lower case, which does not attach it.
TEST_F(TaskTools, TaskProjectsWithTheirGroups) {
    write(
        {},
        {json(R"({"id":")" + std::string(projectA) + R"(","name":"A","clocks":{"name":2}})"),
         json(R"({"id":")" + std::string(projectB) + R"(","name":"B","deletedAt":null})"),
         json(R"({"id":")" + std::string(deletedProject) + R"(","deletedAt":"2024-05-01T10:00:00Z"})")},
        {json(R"({"id":"g2","name":"Later","projectID":")" + std::string(projectA) + R"(","orderKey":"b"})"),
         json(R"({"id":"g-gone","name":"Gone","projectID":")" + std::string(projectA) +
              R"(","deletedAt":1})"),
         json(R"({"id":"g-lower","projectID":")" + lowerCased(projectA) + R"("})"),
         json(R"({"id":"g1","name":"Now","projectID":")" + std::string(projectA) + R"(","orderKey":"a"})"),
         json(R"({"id":"g-other","projectID":")" + std::string(deletedProject) + R"("})")});

    // The groups come back in file order, g2 before g1, although their order keys b and a would
    // sort the other way. The clocks of the project and the orderKey and projectID of the groups
    // are not passed on.
    const AgentJSON all = call("qivo_list_task_projects", AgentJSON(JSONObject{}));
    EXPECT_EQ(all["items"],
              json(R"([{"id":")" + std::string(projectA) +
                   R"(","name":"A","groups":[{"id":"g2","name":"Later"},{"id":"g1","name":"Now"}]},)"
                   R"({"id":")" +
                   std::string(projectB) + R"(","name":"B","deletedAt":null,"groups":[]}])"));
    EXPECT_EQ(ids(call("qivo_list_task_projects", AgentJSON(JSONObject{}), {projectB})),
              (std::vector<std::string>{projectB}));

    // Members of the wrong type count as empty.
    builder.supportFile("tasks.json", R"({"version":5,"tasks":[],"projects":[{"id":"p"}],"groups":{}})");
    EXPECT_EQ(call("qivo_list_task_projects", AgentJSON(JSONObject{}))["items"],
              json(R"([{"id":"p","groups":[]}])"));
}

TEST_F(TaskTools, AssigneesOfARestrictedConnectionAreThoseOfItsTasks) {
    // Task 3 is deleted and names Bob in project A. It is there to show that such a task does not
    // bring Bob into the list of a connection limited to project A.
    write({task(1, projectA, {{"assigneeID", annID}}), task(2, projectB, {{"assigneeID", bobID}}),
           task(3, projectA, {{"assigneeID", lowerCased(bobID)}, {"deletedAt", "2024-05-01T10:00:00Z"}})},
          {json(R"({"id":")" + std::string(projectA) + R"("})"),
           json(R"({"id":")" + std::string(projectB) + R"("})")},
          {},
          {json(R"({"id":")" + std::string(annID) + R"(","name":"Ann","extra":1})"),
           json(R"({"id":")" + std::string(bobID) + R"(","name":"Bob"})"),
           json(R"({"id":"gone","name":"Gone","deletedAt":"2024-05-01T10:00:00Z"})"),
           json(R"({"name":"No id"})")});

    // An unrestricted connection gets every assignee not deleted, used by a task or not. Only id
    // and name are copied, so "extra" disappears, and a record without an id is listed with a null
    // one.
    EXPECT_EQ(call("qivo_list_task_assignees", AgentJSON(JSONObject{}))["items"],
              json(R"([{"id":")" + std::string(annID) + R"(","name":"Ann"},{"id":")" + std::string(bobID) +
                   R"(","name":"Bob"},{"id":null,"name":"No id"}])"));
    // The record without an id drops out here: a restricted list is built from the assignees that
    // tasks in scope refer to, and no task refers to it.
    EXPECT_EQ(ids(call("qivo_list_task_assignees", AgentJSON(JSONObject{}), {projectA})),
              (std::vector<std::string>{annID}));
    EXPECT_EQ(ids(call("qivo_list_task_assignees", AgentJSON(JSONObject{}), {projectB})),
              (std::vector<std::string>{bobID}));
}

TEST_F(TaskTools, TaskFilters) {
    // The four tasks cover the states of isDone: false, true, absent and the number 1. Tasks 3 and
    // 4 also write their project or assignee id in lower case, so the filters have to match stored
    // ids in both forms.
    write({task(1, projectA, {{"isDone", false}, {"assigneeID", annID}, {"date", "2026-12-15"}}),
           task(2, projectA, {{"isDone", true}, {"date", nullptr}}), task(3, lowerCased(projectB)),
           task(4, projectB, {{"isDone", 1}, {"assigneeID", lowerCased(annID)}})},
          {json(R"({"id":")" + std::string(projectA) + R"("})"),
           json(R"({"id":")" + std::string(projectB) + R"("})")});
    // Each row gives the arguments and the exact ids expected, in order. Tasks 3 and 4 appear
    // under neither value of completed, since an absent isDone and the number 1 are not booleans.
    const struct {
        const char* description;
        AgentJSON arguments;
        std::vector<std::string> listed;
    } cases[] = {
        {"no filter",
         AgentJSON(JSONObject{}),
         {numberedUUID(1), numberedUUID(2), numberedUUID(3), numberedUUID(4)}},
        {"project in lower case",
         AgentJSON::object({{"project_id", lowerCased(projectB)}}),
         {numberedUUID(3), numberedUUID(4)}},
        {"assignee in either case",
         AgentJSON::object({{"assignee_id", lowerCased(annID)}}),
         {numberedUUID(1), numberedUUID(4)}},
        {"completed false omits tasks without isDone",
         AgentJSON::object({{"completed", false}}),
         {numberedUUID(1)}},
        {"completed true is the value true", AgentJSON::object({{"completed", true}}), {numberedUUID(2)}},
        {"a day", AgentJSON::object({{"date", "2026-12-15"}}), {numberedUUID(1)}},
        {"null means no filter",
         AgentJSON::object({{"date", nullptr}, {"assignee_id", nullptr}}),
         {numberedUUID(1), numberedUUID(2), numberedUUID(3), numberedUUID(4)}},
        {"all together",
         AgentJSON::object({{"project_id", projectA}, {"completed", false}, {"date", "2026-12-15"}}),
         {numberedUUID(1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(ids(call("qivo_list_tasks", c.arguments)), c.listed);
    }
    // Scope is compared without regard to case too: task 3 stores its project id in lower case and
    // still belongs to project B.
    EXPECT_EQ(ids(call("qivo_list_tasks", AgentJSON(JSONObject{}), {projectB})),
              (std::vector<std::string>{numberedUUID(3), numberedUUID(4)}));

    // The card shows isDone as stored, the number 1 and not true. The source_id is added by the
    // service, as the stored task has none.
    const AgentJSON card = call("qivo_get_task", AgentJSON::object({{"task_id", numberedUUID(4)}}));
    EXPECT_EQ(card["isDone"], AgentJSON(1));
    EXPECT_EQ(card["source_id"], AgentJSON("local"));
    EXPECT_FALSE(card.object()->contains("clocks"));
    // Task 1 exists, but in project A, so a connection limited to project B is told that it is
    // unavailable.
    expectFailure(
        [&] {
            call("qivo_get_task", AgentJSON::object({{"task_id", numberedUUID(1)}}), {projectB});
        },
        "not_found", "Task unavailable in this connection");
}

TEST_F(TaskTools, ProjectReadInPagesSeesEveryChange) {
    JSONArray tasks;
    // Tasks 1 to 50 are done and 51 to 250 are open, which gives the 50 and 200 expected below.
    for (unsigned n = 1; n <= 250; ++n) tasks.push_back(task(n, projectA, {{"isDone", n <= 50}}));
    const JSONArray projects = {json(R"({"id":")" + std::string(projectA) + R"("})")};
    write(tasks, projects);
    // One service serves all the reads, so the old cursors meet a service that has already cached
    // snapshots, and the changes to the file must be noticed despite that.
    AgentService subject = service();
    auto read = [&](const AgentJSON& cursor = AgentJSON()) {
        AgentJSON arguments = AgentJSON::object({{"project_id", lowerCased(projectA)}});
        if (!cursor.isNull()) arguments.object()->set("cursor", cursor);
        return subject.call("qivo_get_task_project", arguments, {});
    };

    std::vector<std::size_t> sizes;
    AgentJSON page = read();
    const AgentJSON first = page;
    sizes.push_back(page["items"].array()->size());
    // The counts describe the whole project, not the page: the last page holds tasks 201 to 250,
    // all open, and still reports 50 completed.
    while (!page["next_cursor"].isNull()) {
        page = read(page["next_cursor"]);
        sizes.push_back(page["items"].array()->size());
        EXPECT_EQ(page["open_count"], AgentJSON(200));
        EXPECT_EQ(page["completed_count"], AgentJSON(50));
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
    EXPECT_EQ(page["complete"], AgentJSON(true));

    // One byte of one title, the length unchanged: the first page shows it and the old cursor fails.
    (*tasks[149].object())["title"] = "Task 15X";
    write(tasks, projects);
    expectFailure([&] { read(first["next_cursor"]); }, "snapshot_changed",
                  "Read a new first page; snapshot or query changed");
    AgentJSON fresh = read();
    EXPECT_NE(fresh["snapshot_revision"], first["snapshot_revision"]);
    // Element 149 of the tasks is task 150. With 100 rows to a page it is row 49 of the second
    // page, which the new cursor must be able to reach.
    EXPECT_EQ((*read(fresh["next_cursor"])["items"].array())[49]["title"], AgentJSON("Task 15X"));

    // Only the clocks of a task: its revision changes, and so does the snapshot.
    (*tasks[0].object())["clocks"] = AgentJSON::object({{"title", 2}});
    write(tasks, projects);
    expectFailure([&] { read(fresh["next_cursor"]); }, "snapshot_changed",
                  "Read a new first page; snapshot or query changed");
    EXPECT_NE((*read()["items"].array())[0]["revision"], (*fresh["items"].array())[0]["revision"]);

    // Back to the bytes of the first read: the same snapshot again.
    (*tasks[149].object())["title"] = "Task 150";
    (*tasks[0].object())["clocks"] = AgentJSON::object({{"title", 1}});
    write(tasks, projects);
    // The entire page is compared, snapshot revision and cursor included. They must therefore
    // follow from the content: a revision taken from the time of writing or a counter would differ
    // after these rewrites.
    EXPECT_EQ(read(), first);
}

TEST_F(TaskTools, ReceiptsAndUndecodableReferences) {
    // The recorded result names its project in lower case while the request below uses the
    // original form, so r1 is found only if the two are matched without regard to case.
    const AgentJSON outcome =
        AgentJSON::object({{"task", AgentJSON::object({{"projectID", lowerCased(projectA)}})}});
    write({task(1, projectA)}, {json(R"({"id":")" + std::string(projectA) + R"("})")}, {}, {},
          AgentJSON::object(
              {{"receipts",
                AgentJSON::object({{"r1", base64Encode(AgentJSON::object({{"result", outcome}}).text())},
                                   {"r2", base64Encode("not json")}})},
               {"sources", AgentJSON::object({{numberedUUID(1), base64Encode("{")}})}}));
    auto receipt = [&](const char* request, std::set<std::string> scope = {}) {
        return call("qivo_get_task_request",
                    AgentJSON::object({{"project_id", projectA}, {"request_id", request}}), std::move(scope));
    };
    EXPECT_EQ(receipt("r1"),
              AgentJSON::object({{"request_id", "r1"}, {"status", "applied"}, {"result", outcome}}));
    // A request id without a receipt is an ordinary answer with a status, not a failure.
    EXPECT_EQ(receipt("r9")["status"], AgentJSON("not_recorded"));
    expectFailure([&] { receipt("r1", {projectB}); }, "not_found", "Request unavailable in this connection");
    // Base64 that is not JSON is not a refusal but unreadable data, for the MCP layer to report.
    EXPECT_THROW(receipt("r2"), JSONParseError);
    // With full fields the project read decodes the stored source of task 1, and the lone brace
    // there fails the whole call.
    EXPECT_THROW(
        call("qivo_get_task_project", AgentJSON::object({{"project_id", projectA}, {"fields", "full"}})),
        JSONParseError);
    // The task list leaves such a reference out instead.
    EXPECT_FALSE(call("qivo_get_task", AgentJSON::object({{"task_id", numberedUUID(1)}}))
                     .object()
                     ->contains("source_ref"));
}

TEST_F(TaskTools, HostileTasksFiles) {
    const fs::path file = builder.support() / "tasks.json";
    // The file outside the support folder is a valid document, so the link to it can only be
    // refused for where it leads.
    const test::TempDir outside;
    const fs::path elsewhere = outside.write("tasks.json", R"({"version":5,"tasks":[],"projects":[]})");
    const struct {
        const char* description;
        std::function<void()> lay;
    } cases[] = {
        {"not JSON", [&] { builder.supportFile("tasks.json", "{\"version\":5,"); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a folder", [&] { fs::create_directory(file); }},
        {"a link out of the support folder", [&] { fs::create_symlink(elsewhere, file); }},
        {"over the document limit",
         [&] {
             // truncate() needs an existing file, so a small one is written first and then
             // extended to one byte past the limit.
             builder.supportFile("tasks.json", "{}");
             // Sparse: the size alone refuses it, nothing is read.
             ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(LocalLibrary::documentLimit + 1)), 0);
         }},
    };
    // All six reads get well-formed arguments, so a refusal can only come from the file. The ids
    // need not exist in it, as the read fails before any lookup.
    const std::vector<std::pair<const char*, AgentJSON>> calls = {
        {"qivo_list_task_projects", AgentJSON(JSONObject{})},
        {"qivo_list_task_assignees", AgentJSON(JSONObject{})},
        {"qivo_list_tasks", AgentJSON(JSONObject{})},
        {"qivo_get_task", AgentJSON::object({{"task_id", numberedUUID(1)}})},
        {"qivo_get_task_project", AgentJSON::object({{"project_id", projectA}})},
        {"qivo_get_task_request", AgentJSON::object({{"project_id", projectA}, {"request_id", "r"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // Clears whatever the previous case left, be it a file, FIFO, folder or link, and does
        // nothing when the path is absent. A link is removed itself and not followed, so its
        // target stays.
        fs::remove_all(file);
        c.lay();
        for (const auto& [tool, arguments] : calls) {
            SCOPED_TRACE(tool);
            // Every case must give the same failure from every tool. For the FIFO this also means
            // not waiting: nobody writes to it, so a plain blocking open for reading would hang
            // the test.
            expectFailure([&] { call(tool, arguments); }, "unavailable", "Cannot read tasks.json");
        }
    }

    // A link that stays inside the support folder is read.
    fs::remove_all(file);
    builder.supportFile("kept/tasks.json", R"({"version":5,"tasks":[],"projects":[{"id":"p"}]})");
    // The relative target is resolved from the folder that holds the link, so it leads to
    // kept/tasks.json inside the support folder.
    fs::create_symlink("kept/tasks.json", file);
    EXPECT_EQ(call("qivo_list_task_projects", AgentJSON(JSONObject{}))["total"], AgentJSON(1));
}

}  // namespace
}  // namespace qivo
