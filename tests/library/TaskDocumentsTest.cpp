/*
 * Checks how a library turns tasks.json into task cards: which documents it accepts, which tasks
 * it shows, in what order, and what a card adds to or leaves out of the stored entry. The tests
 * write a document through a LibraryBuilder, open a LocalLibrary on it, then compare the cards or
 * the failure's code and message. Small helpers build the entries and the document around a fixed
 * set of projects, so a test spells out just the members it is about.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures/ExpectFailure.h"
#include "fixtures/Identifiers.h"
#include "fixtures/LibraryBuilder.h"
#include "json/AgentFailure.h"
#include "json/Base64.h"
#include "library/LocalLibrary.h"

namespace qivo {
namespace {

using test::LibraryBuilder;

// The IDs contain letters so that tests can spell them in lower case and check that project
// matching ignores case.
const std::string projectOne = "A1A1A1A1-0000-4000-8000-000000000001";
const std::string projectTwo = "B2B2B2B2-0000-4000-8000-000000000002";
const std::string deletedProject = "C3C3C3C3-0000-4000-8000-000000000003";
const std::string taskA = test::meetingA;

using test::expectFailure;

// The title is derived from the ID, so a lookup can show which task it found. A null orderKey
// leaves the member out altogether, which is how the ordering test gets a task with no key.
AgentJSON taskEntry(const std::string& id, const std::string& project, AgentJSON orderKey = AgentJSON()) {
    AgentJSON task = AgentJSON::object({{"id", id}, {"projectID", project}, {"title", "Task " + id}});
    if (!orderKey.isNull()) task.object()->set("orderKey", std::move(orderKey));
    return task;
}

// The three projects cover the states of deletedAt: absent, null and a time. The first two count
// as live, the third as deleted. The agent member is written only when a test passes one.
AgentJSON document(JSONArray tasks, AgentJSON agent = AgentJSON()) {
    AgentJSON doc = AgentJSON::decode(R"({"version":5,"projects":[
        {"id":")" + projectOne + R"(","name":"One"},{"id":")" +
                                      projectTwo + R"(","deletedAt":null},
        {"id":")" + deletedProject + R"(","deletedAt":"2024-05-01T10:00:00Z"}]})");
    doc.object()->set("tasks", std::move(tasks));
    if (!agent.isNull()) doc.object()->set("agent", std::move(agent));
    return doc;
}

// A card without a string ID becomes "-" rather than being skipped, so the result keeps one
// element per card and a stray card shows up in the comparison.
std::vector<std::string> idsOf(const std::vector<AgentJSON>& cards) {
    std::vector<std::string> ids;
    for (const AgentJSON& card : cards)
        ids.push_back(card["id"].string() != nullptr ? *card["id"].string() : "-");
    return ids;
}

TEST(TaskDocument, MissingFileIsTheEmptyDocument) {
    LibraryBuilder builder;
    const LocalLibrary library = builder.library();
    EXPECT_EQ(library.taskDocument(),
              AgentJSON::decode(R"({"tasks":[],"projects":[],"groups":[],"assignees":[]})"));
    EXPECT_TRUE(library.tasks().empty());
    expectFailure([&] { library.task(taskA); }, "not_found", "Task unavailable in this connection");
}

TEST(TaskDocument, FormatRules) {
    struct Case {
        const char* description;
        std::string text;
        const char* code;  // nullptr: accepted
        const char* message;
    };
    const char* unsupported = "Unsupported tasks document";
    const Case cases[] = {
        {"version 5 without groups", R"({"version":5,"tasks":[],"projects":[]})", nullptr, nullptr},
        {"groups and assignees unchecked",
         R"({"version":1,"tasks":[],"projects":[],"groups":7,"assignees":{}})", nullptr, nullptr},
        {"version 6", R"({"version":6,"tasks":[],"projects":[]})", "unsupported_format", unsupported},
        {"version as text", R"({"version":"5","tasks":[],"projects":[]})", "unsupported_format", unsupported},
        {"version 4.5", R"({"version":4.5,"tasks":[],"projects":[]})", "unsupported_format", unsupported},
        {"version missing", R"({"tasks":[],"projects":[]})", "unsupported_format", unsupported},
        {"tasks missing", R"({"version":5,"projects":[]})", "unsupported_format", unsupported},
        {"projects an object", R"({"version":5,"tasks":[],"projects":{}})", "unsupported_format",
         unsupported},
        {"an array", "[]", "unsupported_format", unsupported},
        {"not JSON", R"({"version":5,)", "unavailable", "Cannot read tasks.json"},
        {"empty", "", "unavailable", "Cannot read tasks.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        LibraryBuilder builder;
        builder.supportFile("tasks.json", c.text);
        const LocalLibrary library = builder.library();
        if (c.code == nullptr) {
            // An accepted document comes back as stored: absent groups are not filled in, and
            // groups or assignees of the wrong type are left alone.
            EXPECT_EQ(library.taskDocument(), AgentJSON::decode(c.text));
        } else {
            // Listing tasks must report the same failure as reading the document, not pass a bad
            // file off as an empty list.
            expectFailure([&] { library.taskDocument(); }, c.code, c.message);
            expectFailure([&] { library.tasks(); }, c.code, c.message);
        }
    }

    // Opening a FIFO for reading normally blocks until a writer appears, so this also checks that
    // the library fails instead of hanging. The ASSERT matters: with no FIFO the file would be
    // missing, which reads as an empty document.
    LibraryBuilder builder;
    ASSERT_EQ(::mkfifo((builder.support() / "tasks.json").c_str(), 0600), 0);
    expectFailure([&] { builder.library().tasks(); }, "unavailable", "Cannot read tasks.json");
}

TEST(Tasks, OnlyLiveTasksOfLiveProjects) {
    AgentJSON deleted = taskEntry("T-deleted", projectOne);
    deleted.object()->set("deletedAt", "2024-05-01T10:00:00Z");
    AgentJSON nullDeleted = taskEntry("T-null-deleted", projectOne);
    // An explicit null means not deleted, for a task as for a project.
    nullDeleted.object()->set("deletedAt", nullptr);
    AgentJSON noProject = AgentJSON::object({{"id", "T-no-project"}});

    LibraryBuilder builder;
    builder.tasks(document({
        taskEntry("T-one", projectOne),
        deleted,
        nullDeleted,
        taskEntry("T-lower", "b2b2b2b2-0000-4000-8000-000000000002"),
        taskEntry("T-deleted-project", deletedProject),
        taskEntry("T-unknown-project", "D4D4D4D4-0000-4000-8000-000000000004"),
        noProject,
        "not a task",
    }));
    const LocalLibrary library = builder.library();
    // None of these tasks has an orderKey, so they come out by ID and not in stored order. T-lower
    // is kept because its lower-case project ID matches projectTwo. The entry without a project
    // and the bare string are passed over without failing the list.
    EXPECT_EQ(idsOf(library.tasks()), (std::vector<std::string>{"T-lower", "T-null-deleted", "T-one"}));
    for (const char* hidden : {"T-deleted", "T-deleted-project", "T-unknown-project", "T-no-project"}) {
        SCOPED_TRACE(hidden);
        expectFailure([&] { library.task(hidden); }, "not_found", "Task unavailable in this connection");
    }
    // Lookup by ID ignores letter case too.
    EXPECT_EQ(*library.task("t-one")["title"].string(), "Task T-one");

    // The second argument limits the library to the listed projects, again in any letter case.
    // T-lower is live but outside that scope, and gets the same answer as a task that does not
    // exist.
    const LocalLibrary scoped = builder.library({}, {"a1a1a1a1-0000-4000-8000-000000000001"});
    EXPECT_EQ(idsOf(scoped.tasks()), (std::vector<std::string>{"T-null-deleted", "T-one"}));
    expectFailure([&] { scoped.task("T-lower"); }, "not_found", "Task unavailable in this connection");
}

TEST(Tasks, OrderedByOrderKeyThenID) {
    LibraryBuilder builder;
    builder.tasks(document({
        taskEntry("T4", projectOne, "b"),
        taskEntry("T3", projectOne, "a"),
        taskEntry("T9", projectOne),
        taskEntry("T2", projectOne, "a"),
        taskEntry("T1", projectOne, 5),
        taskEntry("T0", projectOne, "B"),
    }));
    // A missing key and the number 5 both sort ahead of the string keys, tied with each other, so
    // T1 precedes T9 by ID. Strings compare by character code: "B" (0x42) comes before "a" (0x61).
    // T2 and T3 share "a" and fall back to their IDs.
    EXPECT_EQ(idsOf(builder.library().tasks()),
              (std::vector<std::string>{"T1", "T9", "T0", "T2", "T3", "T4"}));
}

TEST(Tasks, CardDropsClocksAndHashesTheStoredEntry) {
    AgentJSON stored =
        AgentJSON::decode(R"({"id":")" + taskA + R"(","projectID":")" + projectOne +
                          R"(","title":"Call","isDone":true,"clocks":{"title":3},"notes":"a/b"})");
    LibraryBuilder builder;
    builder.tasks(document({stored}));
    const AgentJSON card = builder.library().task(taskA);
    // The card lacks clocks, but its revision is that of the stored entry with clocks still in it.
    EXPECT_EQ(card, AgentJSON::decode(R"({"id":")" + taskA + R"(","projectID":")" + projectOne +
                                      R"(","title":"Call","isDone":true,"notes":"a/b","source_id":"local",)"
                                      R"("revision":")" +
                                      stored.revision() + R"("})"));

    // Only a clock changes here, from 3 to 4. The card's other members stay the same, yet the
    // revision must differ.
    stored.object()->set("clocks", AgentJSON::object({{"title", 4}}));
    builder.tasks(document({stored}));
    EXPECT_NE(builder.library().task(taskA)["revision"], card["revision"]);
    EXPECT_EQ(*builder.library().task(taskA)["revision"].string(), stored.revision());
}

// Unlike task lookup, the key under sources must match the task's ID letter for letter.
TEST(Tasks, SourceReferenceDecodesUnderTheExactID) {
    const AgentJSON source = AgentJSON::object({{"meeting_id", "M"}, {"segment", 4}});
    const std::string encoded = base64Encode(source.text());
    struct Case {
        const char* description;
        AgentJSON agent;
        bool shown;
    };
    const Case cases[] = {
        {"Base64 of JSON", AgentJSON::object({{"sources", AgentJSON::object({{taskA, encoded}})}}), true},
        {"key in another letter case",
         AgentJSON::object(
             {{"sources", AgentJSON::object({{"0f8fad5b-d9cb-469f-a165-70867728950e", encoded}})}}),
         false},
        {"not Base64", AgentJSON::object({{"sources", AgentJSON::object({{taskA, "%%%"}})}}), false},
        {"Base64 of bytes that are not JSON",
         AgentJSON::object({{"sources", AgentJSON::object({{taskA, base64Encode("{not json")}})}}), false},
        {"value not a string", AgentJSON::object({{"sources", AgentJSON::object({{taskA, source}})}}), false},
        {"sources an array", AgentJSON::object({{"sources", AgentJSON::array({encoded})}}), false},
        {"agent not an object", AgentJSON::array({}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        LibraryBuilder builder;
        builder.tasks(document({taskEntry(taskA, projectOne)}, c.agent));
        const AgentJSON card = builder.library().task(taskA);
        if (c.shown) {
            EXPECT_EQ(card["source_ref"], source);
        } else {
            // An unusable reference leaves the member out, rather than null, and the task itself
            // is still returned.
            EXPECT_FALSE(card.object()->contains("source_ref"));
        }
    }
}

}  // namespace
}  // namespace qivo
