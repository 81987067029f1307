// A task project snapshot read straight from the text of the tasks document gives every page, and
// every failure, that the snapshot of the parsed document gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fixtures/TaskPages.h"
#include "json/AgentFailure.h"
#include "tasks/TaskProjectSnapshot.h"

namespace qivo {
namespace {

// One case below gives a task this same id in lower case, so changing the value means changing
// that literal too.
const std::string project = "A1A1A1A1-0000-4000-8000-000000000001";

// Builds the pages once from the raw text and once from the decoded tree, and requires equal
// lists. A build that throws has to come back from everyTaskPage as an entry too, so errors are
// compared like pages. The tree side sets the expected value.
void expectSamePages(const std::string& text, const AgentJSON& arguments,
                     const std::set<std::string>& scope = {}) {
    SCOPED_TRACE(text);
    // Cleared when snapshotOfText gives no snapshot. The builder must still return one, so an
    // empty Snapshot takes its place, and the comparison at the end is skipped because it would
    // only report the placeholder.
    bool fromText = true;
    const auto viaText = test::everyTaskPage(
        [&](const AgentJSON& args) {
            std::optional<TaskProjectSnapshot::Snapshot> made =
                TaskProjectSnapshot::snapshotOfText(text, args, scope);
            // An ASSERT returns without a value, which does not compile in a lambda that returns a
            // Snapshot, hence EXPECT.
            EXPECT_TRUE(made.has_value()) << "the tape decides this text";
            if (!made) fromText = false;
            return made ? std::move(*made) : TaskProjectSnapshot::Snapshot();
        },
        arguments);
    const auto viaTree = test::everyTaskPage(
        [&](const AgentJSON& args) {
            // Decoded inside the builder because each call moves its document into snapshot().
            AgentJSON document = AgentJSON::decode(text);
            const std::optional<std::int64_t> version = document["version"].int64();
            // The text path has to refuse the same documents by itself, and before it looks at the
            // arguments: version 9 with project_id "x" must report the format, not the project.
            // Version 5 passes, 6 does not, and there is no lower limit.
            if (document.object() == nullptr || !version || *version > 5 ||
                document["tasks"].array() == nullptr || document["projects"].array() == nullptr) {
                throw AgentFailure("unsupported_format", "Unsupported tasks document");
            }
            return TaskProjectSnapshot::snapshot(std::move(document), args, scope);
        },
        arguments);
    if (fromText) {
        EXPECT_EQ(viaText, viaTree);
    }
}

// tasks is the inside of the array, without brackets, while groups is a whole JSON value, which
// lets a case pass {} for it.
std::string tasksDocument(const std::string& tasks, const std::string& groups = "[]") {
    return R"({"version":5,"projects":[{"id":")" + project + R"(","name":"P","clocks":{"n":1}}],"groups":)" +
           groups + R"(,"tasks":[)" + tasks + "]}";
}

TEST(TaskSnapshotText, GivesThePagesOfTheParsedDocument) {
    std::string many;
    // Ids run down from id1000 to id771 while seven order keys repeat, so 32 or 33 tasks share
    // each key and ties cannot be settled by position in the document. Two tasks in three carry
    // isDone as the number 1, which both readers must take alike.
    for (int i = 0; i < 230; ++i) {
        if (i > 0) many += ',';
        many += R"({"title":"T)" + std::to_string(i) + R"(","id":"id)" + std::to_string(1000 - i) +
                R"(","projectID":")" + project + R"(","orderKey":"k)" + std::to_string(i % 7) +
                R"(","isDone":)" + (i % 3 == 0 ? "true" : "1") + R"(,"notes":"n","clocks":{"title":)" +
                std::to_string(i) + "}}";
    }
    // In the duplicate-key case a reader that kept the first values would see project "x" and a
    // deletion date and drop the task; the last values put it in the project, undeleted.
    const struct {
        const char* description;
        std::string text;
    } cases[] = {
        {"several pages, equal order keys ordered by id", tasksDocument(many)},
        {"duplicate keys: the last one counts",
         tasksDocument(
             R"({"id":"a","projectID":"x","projectID":")" + project +
             R"(","deletedAt":"2024","deletedAt":null,"title":"1","title":"2","isDone":false,"isDone":true})")},
        {"keys present with null stay, absent ones do not",
         tasksDocument(R"({"id":"a","projectID":")" + project +
                       R"(","date":null,"assigneeID":null},{"id":"b","projectID":")" + project + R"("})")},
        {"lower-case project, escapes, numbers",
         tasksDocument(
             R"({"id":"q\"\u00e9\/","projectID":"a1a1a1a1-0000-4000-8000-000000000001","title":"\n\t",)"
             R"("orderKey":-0,"isDone":-0.0,"date":1e300,"groupID":[{"b":1,"a":2}]})")},
        {"deleted tasks, other projects, entries that are no objects or empty",
         tasksDocument(R"({"id":"a","projectID":")" + project +
                       R"(","deletedAt":"2024"},{"id":"b","projectID":"other"},)"
                       R"(7,null,{},[1],"text",{"id":"c","projectID":")" +
                       project + R"("})")},
        {"groups of the project in order, deleted ones left out",
         tasksDocument(R"({"id":"a","projectID":")" + project + R"("})",
                       R"([{"id":"g2","projectID":")" + project +
                           R"(","orderKey":"b"},{"id":"g1","projectID":")" + project +
                           R"(","orderKey":"a","clocks":1},{"id":"g3","projectID":")" + project +
                           R"(","deletedAt":1}])")},
        {"groups that are no array", tasksDocument(R"({"id":"a","projectID":")" + project + R"("})", "{}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        expectSamePages(c.text, AgentJSON::object({{"project_id", project}}));
        // With at most 7 tasks a page, the 230 tasks need at least 33 pages, so the cursor is
        // followed far more often than with the default limit. "full" cannot be used here, since
        // the text path gives no snapshot for it.
        expectSamePages(c.text,
                        AgentJSON::object({{"project_id", project}, {"limit", 7}, {"fields", "compact"}}));
    }
}

TEST(TaskSnapshotText, FailsAsTheParsedDocumentFails) {
    const std::string good = tasksDocument(R"({"id":"a","projectID":")" + project + R"("})");
    // Where the text path itself refuses, it must throw: an empty optional would fail the
    // has_value check in expectSamePages. An empty scope sets no restriction, while {"OTHER"}
    // shuts the project out.
    const struct {
        const char* description;
        std::string text;
        AgentJSON arguments;
        std::set<std::string> scope;
    } cases[] = {
        {"version 6",
         R"({"version":6,"projects":[],"tasks":[]})",
         AgentJSON::object({{"project_id", project}}),
         {}},
        {"version as text",
         R"({"version":"5","projects":[],"tasks":[]})",
         AgentJSON::object({{"project_id", project}}),
         {}},
        {"no tasks array",
         R"({"version":5,"projects":[],"tasks":{}})",
         AgentJSON::object({{"project_id", project}}),
         {}},
        {"not an object", "[]", AgentJSON::object({{"project_id", project}}), {}},
        {"a bad document before bad arguments",
         R"({"version":9})",
         AgentJSON::object({{"project_id", "x"}}),
         {}},
        {"no project id", good, AgentJSON::object({}), {}},
        {"outside the scope", good, AgentJSON::object({{"project_id", project}}), {"OTHER"}},
        {"unknown project",
         good,
         AgentJSON::object({{"project_id", "C3C3C3C3-0000-4000-8000-000000000003"}}),
         {}},
        {"a bad limit", good, AgentJSON::object({{"project_id", project}, {"limit", 0}}), {}},
        {"a foreign cursor", good, AgentJSON::object({{"project_id", project}, {"cursor", "abc"}}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        expectSamePages(c.text, c.arguments, c.scope);
    }
}

// An empty optional means "use the parsed document" and is not an error, so none of these calls
// may throw. Even the broken text "{" comes back empty, which leaves the parse error to the
// decoder.
TEST(TaskSnapshotText, LeavesFullCardsAndUndecidedTextsToTheParsedDocument) {
    const std::string good = tasksDocument(R"({"id":"a","projectID":")" + project + R"("})");
    EXPECT_FALSE(TaskProjectSnapshot::snapshotOfText(
        good, AgentJSON::object({{"project_id", project}, {"fields", "full"}}), {}));
    EXPECT_FALSE(TaskProjectSnapshot::snapshotOfText(
        good, AgentJSON::object({{"project_id", project}, {"fields", "summary"}}), {}));
    EXPECT_FALSE(TaskProjectSnapshot::snapshotOfText("{", AgentJSON::object({{"project_id", project}}), {}));
    // The number is 2^64, one more than an unsigned 64-bit integer holds, though it is valid JSON.
    // One such value leaves the whole text undecided.
    EXPECT_FALSE(TaskProjectSnapshot::snapshotOfText(
        tasksDocument(R"({"id":"a","projectID":")" + project + R"(","n":18446744073709551616})"),
        AgentJSON::object({{"project_id", project}}), {}));
}

}  // namespace
}  // namespace qivo
