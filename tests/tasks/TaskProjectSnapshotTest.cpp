// Task project snapshots and request receipts over documents built in the test: paging bound to the
// snapshot, which groups and tasks belong, the two card forms, the counts, and every receipt case.
#include "tasks/TaskProjectSnapshot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fixtures/ExpectFailure.h"
#include "fixtures/Identifiers.h"
#include "json/AgentFailure.h"
#include "json/Base64.h"

namespace qivo {
namespace {

using test::expectFailure;
using test::lowerCased;
using test::numberedUUID;

// The ids contain letters, so lower-casing them gives a different string for the same UUID;
// several tests rely on that.
const std::string project = "A1A1A1A1-0000-4000-8000-000000000001";
const std::string otherProject = "B2B2B2B2-0000-4000-8000-000000000002";
const std::string group = "D1D1D1D1-0000-4000-8000-000000000001";

// Builds a stored task whose fields all follow from its number. Every third one is done, and each
// carries notes, a checklist and clocks so that tests can see which of them a card leaves out.
AgentJSON task(unsigned n, const std::string& taskProject = project) {
    char order[16];
    // Zero padding makes byte order agree with number order: k00002 comes before k00010, while
    // unpadded numbers would sort the other way round.
    std::snprintf(order, sizeof order, "k%05u", n);
    return AgentJSON::object({{"id", numberedUUID(n)},
                              {"projectID", taskProject},
                              {"groupID", group},
                              {"title", "Task " + std::to_string(n)},
                              {"notes", "notes " + std::to_string(n)},
                              {"checklist", AgentJSON::array({AgentJSON::object({{"title", "step"}})})},
                              {"orderKey", order},
                              {"isDone", n % 3 == 0},
                              {"clocks", AgentJSON::object({{"title", 1}})}});
}

// The document has one project, with clocks of its own. Tasks name a group even when no groups are
// passed, so a task does not need its group to be present.
AgentJSON document(JSONArray tasks, JSONArray groups = {}, AgentJSON agent = AgentJSON()) {
    AgentJSON doc = AgentJSON::object({
        {"version", 5},
        {"projects",
         AgentJSON::array({AgentJSON::object(
             {{"id", project}, {"name", "Release"}, {"clocks", AgentJSON::object({{"name", 2}})}})})},
        {"groups", AgentJSON(std::move(groups))},
        {"tasks", AgentJSON(std::move(tasks))},
    });
    // A null agent means the key is absent altogether, not stored as null.
    if (!agent.isNull()) doc.object()->set("agent", std::move(agent));
    return doc;
}

AgentJSON arguments(std::initializer_list<JSONObject::Member> extra = {}) {
    AgentJSON args = AgentJSON::object({{"project_id", project}});
    for (const auto& [key, value] : extra) args.object()->set(key, value);
    return args;
}

// An empty scope sets no limit on the projects that can be read; a non-empty one must contain the
// project.
AgentJSON read(const AgentJSON& doc, const AgentJSON& args, const std::set<std::string>& scope = {}) {
    return TaskProjectSnapshot::result(doc, args, scope);
}

// Needs an array whose items all have a string id, since the pointers are followed unchecked.
std::vector<std::string> idsOf(const AgentJSON& list) {
    std::vector<std::string> ids;
    for (const AgentJSON& item : *list.array()) ids.push_back(*item["id"].string());
    return ids;
}

TEST(TaskProjectSnapshot, PagesOfAProjectWithStableCounts) {
    JSONArray tasks;
    // Because storage order is the reverse of the expected one, task 1 leading the first page
    // shows that the order comes from orderKey.
    for (unsigned n = 250; n > 0; --n) tasks.push_back(task(n));  // stored in reverse order
    const AgentJSON doc = document(std::move(tasks));

    const AgentJSON first = read(doc, arguments());
    EXPECT_EQ(first["items"].array()->size(), 100u);
    EXPECT_EQ(first["total"], AgentJSON(250));
    EXPECT_EQ(first["complete"], AgentJSON(false));
    EXPECT_EQ(first["fields"], AgentJSON("compact"));
    // The counts cover the whole project and not the page: 250 / 3 gives 83 done tasks and leaves
    // 167 open.
    EXPECT_EQ(first["open_count"], AgentJSON(167));
    EXPECT_EQ(first["completed_count"], AgentJSON(83));
    EXPECT_EQ((*first["items"].array())[0]["id"], AgentJSON(numberedUUID(1)));

    // Each page supplies the cursor for the next: tasks 1–100, 101–200, then the last 50 without a
    // cursor.
    const AgentJSON second = read(doc, arguments({{"cursor", first["next_cursor"]}}));
    const AgentJSON third = read(doc, arguments({{"cursor", second["next_cursor"]}}));
    EXPECT_EQ(second["items"].array()->size(), 100u);
    EXPECT_EQ((*second["items"].array())[0]["id"], AgentJSON(numberedUUID(101)));
    EXPECT_EQ(third["items"].array()->size(), 50u);
    EXPECT_TRUE(third["next_cursor"].isNull());
    EXPECT_EQ(third["complete"], AgentJSON(true));
    // The counts, the project card and the revision must repeat unchanged, so a caller can take
    // them from whichever page it holds.
    for (const AgentJSON* page : {&second, &third}) {
        EXPECT_EQ((*page)["open_count"], first["open_count"]);
        EXPECT_EQ((*page)["completed_count"], first["completed_count"]);
        EXPECT_EQ((*page)["snapshot_revision"], first["snapshot_revision"]);
        EXPECT_EQ((*page)["project"], first["project"]);
    }
    // The page size may change from page to page; out of range it is refused.
    EXPECT_EQ(read(doc, arguments({{"cursor", first["next_cursor"]}, {"limit", 5}}))["items"].array()->size(),
              5u);
    // The values just outside the range on either side.
    for (int limit : {0, 101}) {
        SCOPED_TRACE(limit);
        expectFailure(
            [&] {
                read(doc, arguments({{"limit", limit}}));
            },
            "invalid_arguments", "limit must be 1...100");
    }
}

TEST(TaskProjectSnapshot, AnyChangeToTheProjectBetweenPagesRestartsThePaging) {
    JSONArray tasks;
    for (unsigned n = 1; n <= 3; ++n) tasks.push_back(task(n));
    const JSONArray groups = {AgentJSON::object({{"id", group}, {"projectID", project}, {"name", "Now"}})};
    const AgentJSON doc = document(tasks, groups);
    // One of three tasks is read, which leaves two for the cursor and lets the cases change both a
    // task already shown and one still to come.
    const AgentJSON cursor = read(doc, arguments({{"limit", 1}}))["next_cursor"];
    // Stops the test if there is no cursor, because the cases below would then prove nothing about
    // paging.
    ASSERT_NE(cursor.string(), nullptr);

    // Each case edits the document between two pages. A change to clocks also refuses the cursor
    // although no card shows them, because the snapshot is identified by the stored entries. A
    // task of another project is outside that identity and leaves the cursor usable.
    const struct {
        const char* description;
        std::function<void(AgentJSON&)> change;
        bool refused;
    } cases[] = {
        {"nothing", [](AgentJSON&) {}, false},
        {"a task's title",
         [](AgentJSON& d) { (*d.object()->find("tasks")->array())[2].object()->set("title", "New"); }, true},
        {"only a task's clocks",
         [](AgentJSON& d) {
             (*d.object()->find("tasks")->array())[0].object()->set("clocks",
                                                                    AgentJSON::object({{"title", 2}}));
         },
         true},
        {"the project's clocks",
         [](AgentJSON& d) { (*d.object()->find("projects")->array())[0].object()->set("clocks", 7); }, true},
        {"a group's name",
         [](AgentJSON& d) { (*d.object()->find("groups")->array())[0].object()->set("name", "Later"); },
         true},
        {"a task of another project",
         [](AgentJSON& d) { d.object()->find("tasks")->array()->push_back(task(9, otherProject)); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // Each case starts again from the first document, so the changes do not add up from one
        // case to the next.
        AgentJSON changed = doc;
        c.change(changed);
        if (c.refused) {
            expectFailure(
                [&] {
                    read(changed, arguments({{"cursor", cursor}}));
                },
                "snapshot_changed", "Read a new first page; snapshot or query changed");
        } else {
            // Three tasks less the one already read.
            EXPECT_EQ(read(changed, arguments({{"cursor", cursor}}))["items"].array()->size(), 2u);
        }
    }
    // The query is part of the identity too.
    expectFailure(
        [&] {
            // The cursor was made with the default compact fields, so asking for full ones is
            // another query. The limit is not part of the query and may change between pages.
            read(doc, arguments({{"cursor", cursor}, {"fields", "full"}}));
        },
        "snapshot_changed", "Read a new first page; snapshot or query changed");
}

TEST(TaskProjectSnapshot, LiveGroupsAndTasksOfTheProjectInOrder) {
    const std::string deletedGroup = "D2D2D2D2-0000-4000-8000-000000000002";
    // The entries test one rule each: a null deletedAt still counts as live, a project id matches
    // in either letter case, and a missing orderKey sorts before the others. Foreign groups, empty
    // objects and values that are not objects are skipped.
    const JSONArray groups = {
        AgentJSON::object({{"id", "G-b"}, {"projectID", project}, {"orderKey", "b"}, {"clocks", 1}}),
        AgentJSON::object(
            {{"id", deletedGroup}, {"projectID", project}, {"deletedAt", "2024-05-01T10:00:00Z"}}),
        AgentJSON::object(
            {{"id", "G-a2"}, {"projectID", lowerCased(project)}, {"orderKey", "a"}, {"deletedAt", nullptr}}),
        AgentJSON::object({{"id", "G-foreign"}, {"projectID", otherProject}}),
        AgentJSON::object({{"id", "G-a1"}, {"projectID", project}, {"orderKey", "a"}}),
        AgentJSON::object({{"id", "G-none"}, {"projectID", project}}),
        AgentJSON(JSONObject{}),
        "not a group",
    };
    // Deleting a group does not hide its tasks: this one is still expected in the list, while the
    // task that is itself deleted is not.
    AgentJSON inDeletedGroup = task(1);
    inDeletedGroup.object()->set("groupID", deletedGroup);
    AgentJSON deletedTask = task(2);
    deletedTask.object()->set("deletedAt", "2024-05-01T10:00:00Z");
    // Without an orderKey, task 3 sorts ahead of task 1.
    AgentJSON noOrder = task(3);
    noOrder.object()->erase("orderKey");
    // Of these seven entries, three remain. The deleted one, the foreign one, the one without a
    // project and the bare number drop out.
    const AgentJSON doc = document({inDeletedGroup, deletedTask, noOrder, task(4, lowerCased(project)),
                                    task(5, otherProject), AgentJSON::object({{"id", "no project"}}), 42},
                                   groups);

    const AgentJSON page = read(doc, arguments());
    // G-a1 and G-a2 share the key "a", so the id decides, although G-a2 is stored first.
    EXPECT_EQ(idsOf(page["groups"]), (std::vector<std::string>{"G-none", "G-a1", "G-a2", "G-b"}));
    // Index 5 in the stored list is G-none. A group on the page must equal the card made directly
    // from its stored entry.
    EXPECT_EQ((*page["groups"].array())[0], TaskProjectSnapshot::card((*doc["groups"].array())[5], false));
    // The last group is G-b, which was stored with clocks.
    EXPECT_FALSE((*page["groups"].array())[3].object()->contains("clocks"));
    EXPECT_EQ(idsOf(page["items"]),
              (std::vector<std::string>{numberedUUID(3), numberedUUID(1), numberedUUID(4)}));
    EXPECT_EQ(page["total"], AgentJSON(3));

    // Without a groups array the project simply has none.
    AgentJSON withoutGroups = doc;
    // A string in place of the array; the read must go on with an empty list and not fail.
    withoutGroups.object()->set("groups", "none");
    EXPECT_EQ(read(withoutGroups, arguments())["groups"], AgentJSON(JSONArray{}));
}

TEST(TaskProjectSnapshot, CompactAndFullCards) {
    AgentJSON stored = task(7);
    // A key that is present with null must appear as null in the compact card, not vanish.
    stored.object()->set("assigneeID", nullptr);
    stored.object()->set("date", "2026-12-15");
    const AgentJSON source = AgentJSON::object({{"meeting_id", "M"}, {"segment", 3}});
    // Source references live outside the tasks, under the agent's "sources": a map from task id to
    // the Base64 of a JSON text.
    const AgentJSON agent =
        AgentJSON::object({{"sources", AgentJSON::object({{numberedUUID(7), base64Encode(source.text())}})}});
    const AgentJSON doc = document({stored}, {}, agent);

    const AgentJSON compact = (*read(doc, arguments())["items"].array())[0];
    // Notes, checklist and clocks are left out. The revision is that of the stored task with all
    // its fields, so it changes even when only a field the card does not show has changed.
    EXPECT_EQ(compact, AgentJSON::object({{"assigneeID", nullptr},
                                          {"date", "2026-12-15"},
                                          {"groupID", group},
                                          {"id", numberedUUID(7)},
                                          {"isDone", false},
                                          {"orderKey", "k00007"},
                                          {"projectID", project},
                                          {"revision", stored.revision()},
                                          {"title", "Task 7"}}));

    const AgentJSON fullPage = read(doc, arguments({{"fields", "full"}}));
    EXPECT_EQ(fullPage["fields"], AgentJSON("full"));
    // Derives the full card from the stored task: the clocks go, and the revision and the decoded
    // source are added. The revision is taken before the clocks are removed, as for the compact
    // card.
    JSONObject expected = *stored.object();
    expected.erase("clocks");
    expected.set("revision", stored.revision());
    expected.set("source_ref", source);
    EXPECT_EQ((*fullPage["items"].array())[0], AgentJSON(expected));
    // The project card is always full, without clocks.
    EXPECT_EQ(
        fullPage["project"],
        AgentJSON::object(
            {{"id", project}, {"name", "Release"}, {"revision", (*doc["projects"].array())[0].revision()}}));

    expectFailure(
        [&] {
            // An unknown field set is refused, not read as the default.
            read(doc, arguments({{"fields", "summary"}}));
        },
        "invalid_arguments", "fields must be compact or full");
    // An entry that is not an object is shown as an empty one.
    EXPECT_EQ(TaskProjectSnapshot::card(AgentJSON(5), true),
              AgentJSON::object({{"revision", AgentJSON(5).revision()}}));
}

TEST(TaskProjectSnapshot, SourceReferencesOfFullCards) {
    // A source that is not a string or not Base64 is quietly left out, and so is one stored under
    // the id in another letter case, since this key is matched exactly. The JSON inside may be of
    // any kind, as the array "[1]" shows. Only Base64 that decodes to malformed JSON makes the
    // read fail.
    const struct {
        const char* description;
        AgentJSON sources;
        bool shown;
        bool parseError;
    } cases[] = {
        {"not Base64", AgentJSON::object({{numberedUUID(0xAB), "%%%"}}), false, false},
        {"not a string", AgentJSON::object({{numberedUUID(0xAB), 5}}), false, false},
        {"another letter case", AgentJSON::object({{lowerCased(numberedUUID(0xAB)), base64Encode("{}")}}),
         false, false},
        {"Base64 of JSON", AgentJSON::object({{numberedUUID(0xAB), base64Encode("[1]")}}), true, false},
        {"Base64 but not JSON", AgentJSON::object({{numberedUUID(0xAB), base64Encode("{oops")}}), false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // Every case uses the same task, so only the stored source decides the outcome.
        const AgentJSON doc = document({task(0xAB)}, {}, AgentJSON::object({{"sources", c.sources}}));
        // Compact cards never look at the sources.
        EXPECT_FALSE((*read(doc, arguments())["items"].array())[0].object()->contains("source_ref"));
        if (c.parseError) {
            // One malformed source fails the full page as a whole, not just its own card. The
            // compact read above has already succeeded on the same document.
            EXPECT_THROW(read(doc, arguments({{"fields", "full"}})), JSONParseError);
            // No page was returned, so there is no card left to check.
            continue;
        }
        const AgentJSON card = (*read(doc, arguments({{"fields", "full"}}))["items"].array())[0];
        EXPECT_EQ(card.object()->contains("source_ref"), c.shown);
    }
}

TEST(TaskProjectSnapshot, OnlyTheJSONValueTrueIsDone) {
    JSONArray tasks;
    // The number 1 and the string "true" look like done but must count as open.
    for (const AgentJSON& done : {AgentJSON(true), AgentJSON(1), AgentJSON("true"), AgentJSON(false)}) {
        // The list's size gives each task its own number, 1 to 4; the one without the field takes
        // 9.
        AgentJSON entry = task(static_cast<unsigned>(tasks.size() + 1));
        entry.object()->set("isDone", done);
        tasks.push_back(std::move(entry));
    }
    AgentJSON without = task(9);
    without.object()->erase("isDone");
    tasks.push_back(without);
    const AgentJSON page = read(document(std::move(tasks)), arguments());
    EXPECT_EQ(page["completed_count"], AgentJSON(1));
    // Open are the number, the string, false and the task without the key. Together with the one
    // done task that makes all five.
    EXPECT_EQ(page["open_count"], AgentJSON(4));
}

TEST(TaskProjectSnapshot, WhichProjectIsRead) {
    // The two twins have the same id apart from letter case, so only the deletion mark tells which
    // one may be read.
    const AgentJSON liveTwin = AgentJSON::object({{"id", lowerCased(project)}, {"name", "live"}});
    // A deletedAt of 0 marks the project as deleted: the value need not be a date, only present
    // and not null.
    const AgentJSON deletedTwin = AgentJSON::object({{"id", project}, {"name", "deleted"}, {"deletedAt", 0}});
    AgentJSON twins = document({task(1)});
    // The deleted twin and an empty object stand before the live one, so a lookup that stopped at
    // the first matching id would find the wrong project.
    twins.object()->set("projects", AgentJSON::array({deletedTwin, AgentJSON(JSONObject{}), liveTwin}));
    EXPECT_EQ(read(twins, arguments())["project"]["name"], AgentJSON("live"));
    // The requested id is in lower case while the task stores it in upper case, and the task is
    // still counted.
    EXPECT_EQ(read(twins, AgentJSON::object({{"project_id", lowerCased(project)}}))["total"], AgentJSON(1));

    const char* unavailable = "Task project unavailable in this connection";
    // The variants start from the twins and change only the projects; the task stays in the
    // document, so a stray task does not make its project readable.
    AgentJSON onlyDeleted = twins;
    onlyDeleted.object()->set("projects", AgentJSON::array({deletedTwin}));
    AgentJSON projectsNotArray = twins;
    projectsNotArray.object()->set("projects", AgentJSON::object({{"id", project}}));
    // A project outside the scope gives the same code and message as one that does not exist, so
    // the answer does not tell the two apart. A missing or malformed id is refused as an argument
    // error instead.
    const struct {
        const char* description;
        AgentJSON doc;
        AgentJSON args;
        std::set<std::string> scope;
        const char* code;
        const char* message;
    } cases[] = {
        {"only a deleted one", onlyDeleted, arguments(), {}, "not_found", unavailable},
        {"projects not an array", projectsNotArray, arguments(), {}, "not_found", unavailable},
        {"document not an object", AgentJSON::array({}), arguments(), {}, "not_found", unavailable},
        {"outside the scope", twins, arguments(), {otherProject}, "not_found", unavailable},
        {"unknown project",
         twins,
         AgentJSON::object({{"project_id", otherProject}}),
         {},
         "not_found",
         unavailable},
        {"no project id",
         twins,
         AgentJSON(JSONObject{}),
         {},
         "invalid_arguments",
         "Required string: project_id"},
        {"not a UUID",
         twins,
         AgentJSON::object({{"project_id", "A1"}}),
         {},
         "invalid_arguments",
         "Invalid UUID: project_id"},
        // The project is looked up before the field set is checked.
        {"bad fields of an unknown project",
         twins,
         AgentJSON::object({{"project_id", otherProject}, {"fields", "x"}}),
         {},
         "not_found",
         unavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        expectFailure([&] { read(c.doc, c.args, c.scope); }, c.code, c.message);
    }
    // The same document reads normally once the scope names the project, so the refusal above came
    // from the scope alone.
    EXPECT_EQ(read(twins, arguments(), {project})["total"], AgentJSON(1));
}

TEST(TaskProjectSnapshot, Receipts) {
    // A receipt is stored like a source reference, as the Base64 of its JSON text.
    auto stored = [](const AgentJSON& outcome) { return base64Encode(outcome.text()); };
    // The project can be known from the task inside the result; its lower-case id must match as
    // well.
    const AgentJSON applied =
        AgentJSON::object({{"task", AgentJSON::object({{"projectID", lowerCased(project)}})}});
    // A string project_id in the result decides on its own: "other-project" is refused although
    // its task names the requested project. If project_id is not a string, it is passed over and
    // the projectID of the task or group counts.
    const AgentJSON receipts = AgentJSON::object({
        {"task-in-lower-case", stored(AgentJSON::object({{"result", applied}}))},
        {"group",
         stored(AgentJSON::object(
             {{"result", AgentJSON::object({{"group", AgentJSON::object({{"projectID", project}})}})}}))},
        {"numeric-project-id-first",
         stored(AgentJSON::object(
             {{"result", AgentJSON::object(
                             {{"project_id", 5}, {"task", AgentJSON::object({{"projectID", project}})}})}}))},
        {"other-project",
         stored(AgentJSON::object(
             {{"result", AgentJSON::object({{"project_id", otherProject},
                                            {"task", AgentJSON::object({{"projectID", project}})}})}}))},
        {"no-result", stored(AgentJSON::object({{"ok", true}}))},
        {"result-not-object", stored(AgentJSON::object({{"result", "done"}}))},
        {"no-project", stored(AgentJSON::object({{"result", JSONObject{}}}))},
        {"not-an-object", stored(AgentJSON::array({1}))},
        {"not-base64", "%%%"},
        {"not-a-string", 5},
        {"not-json", base64Encode("{oops")},
    });
    const AgentJSON doc = document({}, {}, AgentJSON::object({{"receipts", receipts}}));
    // Asks with the project id in lower case each time, so every applied receipt also shows that
    // its letter case does not matter. A null document stands for the common one.
    auto receipt = [&](const std::string& request, const AgentJSON& in = AgentJSON(),
                       const std::set<std::string>& scope = {}) {
        return TaskProjectSnapshot::receipt(
            in.isNull() ? doc : in,
            AgentJSON::object({{"project_id", lowerCased(project)}, {"request_id", request}}), scope);
    };
    // The answer for a request with no usable record tells the caller that the same request may be
    // sent again.
    auto notRecorded = [](const std::string& request) {
        return AgentJSON::object(
            {{"request_id", request}, {"status", "not_recorded"}, {"retry_same_request", true}});
    };

    // The result comes back whole, as it was stored, next to the id and status.
    EXPECT_EQ(receipt("task-in-lower-case"),
              AgentJSON::object(
                  {{"request_id", "task-in-lower-case"}, {"status", "applied"}, {"result", applied}}));
    EXPECT_EQ(receipt("group")["status"], AgentJSON("applied"));
    EXPECT_EQ(receipt("numeric-project-id-first")["status"], AgentJSON("applied"));
    // Request ids are matched in their exact letter case. An entry that is not a string or not
    // Base64 counts as if nothing had been stored.
    for (const char* request : {"never-stored", "TASK-IN-LOWER-CASE", "not-base64", "not-a-string"}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(receipt(request), notRecorded(request));
    }
    // An agent without receipts, with receipts of the wrong kind, or one that is not an object at
    // all: in each case the request is simply not recorded.
    for (const AgentJSON& agent :
         {AgentJSON(JSONObject{}), AgentJSON::object({{"receipts", "x"}}), AgentJSON(3)}) {
        EXPECT_EQ(receipt("group", document({}, {}, agent)), notRecorded("group"));
    }
    // These requests do have a readable record, but none that can be tied to this project. They
    // fail with not_found and not with not_recorded, which would invite the caller to repeat them.
    for (const char* request :
         {"other-project", "no-result", "result-not-object", "no-project", "not-an-object"}) {
        SCOPED_TRACE(request);
        expectFailure([&] { receipt(request); }, "not_found", "Request unavailable in this project");
    }
    // As with sources, valid Base64 around malformed JSON raises the parser's exception.
    EXPECT_THROW(receipt("not-json"), JSONParseError);
    // This receipt belongs to the requested project, so only the scope refuses it. The message
    // speaks of the connection, unlike the one for a receipt of another project.
    expectFailure([&] { receipt("group", doc, {otherProject}); }, "not_found",
                  "Request unavailable in this connection");
    EXPECT_EQ(receipt("group", doc, {project})["status"], AgentJSON("applied"));
    expectFailure(
        [&] {
            // An empty request id is refused like a missing string, before it could be looked up
            // as a key.
            TaskProjectSnapshot::receipt(
                doc, AgentJSON::object({{"project_id", project}, {"request_id", ""}}), {});
        },
        "invalid_arguments", "Required string: request_id");
}

}  // namespace
}  // namespace qivo
