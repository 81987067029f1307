// qivo_search of kind "tasks" narrowed by "project_id": the task's stored "projectID" and the argument
// are compared without regard to letter case, whichever side is in lower case, and the row keeps the
// stored text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/Identifiers.h"
#include "fixtures/LibraryBuilder.h"
#include "json/AgentJSON.h"
#include "platform/WorkerPool.h"
#include "service/Search.h"

namespace qivo {
namespace {

using test::LibraryBuilder;
using test::lowerCased;
using test::numberedUUID;

// Each task holds the word budget in some letter case, T1 and T2 in the title and T3 only in the
// notes, so the query alone finds all three and the project filter alone decides which ids are
// left.
TEST(SearchTaskProject, TheProjectIsComparedWithoutRegardToCase) {
    const std::string projectP = numberedUUID(0xA1);
    const std::string projectQ = numberedUUID(0xB2);
    LibraryBuilder builder;
    builder.writeRegistry();
    // The app keeps upper-case ids, but a task may name its project in lower case.
    builder.tasks(AgentJSON::object({
        {"version", 5},
        {"projects",
         AgentJSON::array({AgentJSON::object({{"id", projectP}}), AgentJSON::object({{"id", projectQ}})})},
        {"tasks", AgentJSON::array({
                      AgentJSON::object({{"id", "T1"},
                                         {"projectID", lowerCased(projectP)},
                                         {"title", "Budget review"},
                                         {"orderKey", "a"}}),
                      AgentJSON::object(
                          {{"id", "T2"}, {"projectID", projectQ}, {"title", "budget"}, {"orderKey", "b"}}),
                      AgentJSON::object(
                          {{"id", "T3"}, {"projectID", projectP}, {"notes", "BUDGET"}, {"orderKey", "c"}}),
                  })},
    }));
    platform::WorkerPool pool(1);
    const struct {
        const char* description;
        // A null value stands for a call that gives no project; the loop then leaves project_id
        // out of the arguments instead of sending null.
        AgentJSON projectID;
        std::vector<std::string> ids;
    } rows[] = {
        {"no project: every task", AgentJSON(), {"T1", "T2", "T3"}},
        {"upper-case argument, one task stored in lower case", AgentJSON(projectP), {"T1", "T3"}},
        {"lower-case argument", AgentJSON(lowerCased(projectP)), {"T1", "T3"}},
        {"the other project", AgentJSON(projectQ), {"T2"}},
        {"the other project in lower case", AgentJSON(lowerCased(projectQ)), {"T2"}},
        {"a project without tasks", AgentJSON(numberedUUID(0xC3)), {}},
    };
    // The library is laid out once and only read here, so the rows don't depend on each other's
    // order.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        JSONObject arguments{{"query", "budget"}, {"kind", "tasks"}};
        if (!row.projectID.isNull()) arguments.set("project_id", row.projectID);
        const AgentJSON page = search(builder.library(), AgentJSON(arguments), {}, {}, pool);
        // The ids are compared as a sequence, so T3 before T1 fails as surely as a missing id. The
        // expected order is also that of the orderKey values a, b, c.
        std::vector<std::string> ids;
        for (const AgentJSON& item : *page["items"].array()) ids.push_back(*item["id"].string());
        EXPECT_EQ(ids, row.ids);
        // T1 is the one task stored with a lower-case project. Its row must show that text even
        // when the argument came in upper case, so echoing the argument back would fail. Where T1
        // is not a hit, this loop compares nothing.
        for (const AgentJSON& item : *page["items"].array()) {
            if (item["id"] == AgentJSON("T1")) {
                EXPECT_EQ(item["project_id"], AgentJSON(lowerCased(projectP)));
            }
        }
    }
}

}  // namespace
}  // namespace qivo
