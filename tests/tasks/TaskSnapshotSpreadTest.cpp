// A snapshot whose tasks are shared out among threads in many chunks is the snapshot built on one
// thread, page for page, and fails as that build fails: with the first failing task in order.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures/Identifiers.h"
#include "fixtures/TaskPages.h"
#include "json/AgentFailure.h"
#include "json/Base64.h"
#include "platform/WorkerPool.h"
#include "tasks/TaskProjectSnapshot.h"

namespace qivo {
namespace {

using test::lowerCased;
using test::numberedUUID;

const std::string project = "A1A1A1A1-0000-4000-8000-000000000001";
constexpr unsigned taskCount = 300;

// Tasks of the project and of another, deleted ones, equal order keys, ids in either letter case.
std::string tasksText() {
    std::string tasks;
    for (unsigned i = 0; i < taskCount; ++i) {
        const std::string id = numberedUUID(i + 1);
        const std::string owner = i % 5 == 4 ? "B2B2B2B2-0000-4000-8000-000000000002"
                                             : (i % 9 == 0 ? lowerCased(project) : project);
        char entry[512];
        std::snprintf(entry, sizeof entry,
                      R"(%s{"id":"%s","projectID":"%s","orderKey":"k%02u","title":"T%u","isDone":%s,)"
                      R"("notes":"n\u00e9","checklist":[{"b":%u,"a":null}],"clocks":{"title":%u}%s})",
                      i == 0 ? "" : ",", id.c_str(), owner.c_str(), i % 11, i, i % 3 == 0 ? "true" : "false",
                      i, i, i % 7 == 0 ? R"(,"deletedAt":"2024-01-01")" : "");
        tasks += entry;
    }
    return tasks;
}

// Source references that are Base64 but not JSON, each failing with its own message: the first in
// order sorts in a late chunk, the second in the last one, and the second is stored first.
const char* const firstBad = "{oops";
const char* const secondBad = "1e400";

// The document with source references: of JSON for one task and, where badSources, the two bad ones.
std::string documentText(bool badSources) {
    std::string sources = "\"" + numberedUUID(2) + "\":\"" + base64Encode("{\"a\":1}") + "\"";
    std::string tasks = tasksText();
    if (badSources) {
        for (const auto& [n, key, text] :
             {std::tuple{9001u, "z", secondBad}, std::tuple{9000u, "k09~", firstBad}}) {
            tasks += R"(,{"id":")" + numberedUUID(n) + R"(","projectID":")" + project + R"(","orderKey":")" +
                     key + "\"}";
            sources += ",\"" + numberedUUID(n) + "\":\"" + base64Encode(text) + "\"";
        }
    }
    return R"({"version":5,"projects":[{"id":")" + project + R"(","name":"P"}],"groups":[],"tasks":[)" +
           tasks + R"(],"agent":{"sources":{)" + sources + "}}}";
}

struct Built {
    std::vector<std::string> fromText;
    std::vector<std::string> fromTree;
};

Built build(const std::string& text, const AgentJSON& arguments, const TaskProjectSnapshot::Spread& spread) {
    const std::set<std::string> scope;
    Built built;
    built.fromText = test::everyTaskPage(
        [&](const AgentJSON&) {
            std::optional<TaskProjectSnapshot::Snapshot> made =
                TaskProjectSnapshot::snapshotOfText(text, arguments, scope, spread);
            return made ? std::move(*made) : TaskProjectSnapshot::Snapshot();
        },
        arguments);
    built.fromTree = test::everyTaskPage(
        [&](const AgentJSON&) {
            return TaskProjectSnapshot::snapshot(AgentJSON::decode(text), arguments, scope, spread);
        },
        arguments);
    return built;
}

TEST(TaskSnapshotSpread, ChunksGiveTheSnapshotOfOneThread) {
    platform::WorkerPool pool(3);
    const TaskProjectSnapshot::Spread split{&pool, 3};
    const TaskProjectSnapshot::Spread whole{nullptr, std::numeric_limits<std::size_t>::max()};
    const AgentJSON compact = AgentJSON::object({{"project_id", project}, {"limit", 40}});
    const AgentJSON full = AgentJSON::object({{"project_id", project}, {"limit", 40}, {"fields", "full"}});
    for (const AgentJSON& arguments : {compact, full}) {
        SCOPED_TRACE(arguments.text());
        const Built one = build(documentText(false), arguments, whole);
        const Built many = build(documentText(false), arguments, split);
        ASSERT_GT(one.fromTree.size(), 4u) << one.fromTree.front();
        EXPECT_EQ(many.fromTree, one.fromTree);
        EXPECT_EQ(many.fromText, one.fromText);
    }
}

TEST(TaskSnapshotSpread, TheFirstFailingTaskInOrderFailsTheBuild) {
    platform::WorkerPool pool(3);
    const TaskProjectSnapshot::Spread split{&pool, 3};
    const TaskProjectSnapshot::Spread whole{nullptr, std::numeric_limits<std::size_t>::max()};
    const AgentJSON full = AgentJSON::object({{"project_id", project}, {"fields", "full"}});
    auto failure = [](const char* text) {
        try {
            AgentJSON::decode(text);
        } catch (const JSONParseError& error) {
            return std::string("JSONParseError: ") + error.what();
        }
        return std::string();
    };
    const std::string expected = failure(firstBad);
    ASSERT_NE(expected, failure(secondBad));
    const Built one = build(documentText(true), full, whole);
    ASSERT_EQ(one.fromTree, std::vector<std::string>{expected});
    // Again and again: whichever chunk happens to end first, the failure is the same.
    for (int round = 0; round < 20; ++round) {
        EXPECT_EQ(build(documentText(true), full, split).fromTree, one.fromTree);
    }
}

}  // namespace
}  // namespace qivo
