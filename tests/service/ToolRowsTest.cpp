// Every catalog row is answered the way its kind says: a local read has a handler, nothing else has one.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "catalog/AgentTools.h"
#include "service/ToolRoutes.h"

namespace qivo {
namespace {

// Checks the match from both sides: first from each catalog row to its route, then from each route
// in the five families back to its row.
TEST(ToolRows, EveryLocalReadHasAHandlerAndNoOtherKindHasOne) {
    int localReads = 0;
    for (const AgentTool& tool : AgentTools::all()) {
        SCOPED_TRACE(tool.name);
        const bool local = tool.kind == ToolKind::localRead;
        localReads += local;
        EXPECT_EQ(localRoute(tool.name) != nullptr, local);
    }
    // A fixed total keeps the loop from passing on an empty catalog. Adding or removing a local
    // read means changing this number.
    EXPECT_EQ(localReads, 17);

    std::set<std::string> routed;
    for (const auto family : {meetingTools, transcriptTools, taskTools, searchTools, liveTools}) {
        for (const ToolRoute& route : family()) {
            SCOPED_TRACE(std::string(route.name));
            // insert() reports false for a name already seen, in the same family or another.
            EXPECT_TRUE(routed.insert(std::string(route.name)).second) << "routed twice";
            const AgentTool* tool = AgentTools::find(route.name);
            // Must be an assertion that stops the test, since the next line dereferences the
            // pointer.
            ASSERT_NE(tool, nullptr) << "a handler without a catalog row";
            EXPECT_EQ(tool->kind, ToolKind::localRead);
            EXPECT_NE(route.handler, nullptr);
        }
    }
}

TEST(ToolRows, OneStatusToolAndOnePlainTextForm) {
    for (const AgentTool& tool : AgentTools::all()) {
        SCOPED_TRACE(tool.name);
        // Comparing two booleans tests both directions: the named tool has the kind, and no other
        // tool has it.
        EXPECT_EQ(tool.kind == ToolKind::status, tool.name == "qivo_get_status");
        EXPECT_EQ(tool.resultForm == ToolResultForm::plainText, tool.name == "qivo_get_transcript");
        // Only changes can be additive.
        EXPECT_TRUE(!tool.additive || tool.changes());
    }
}

}  // namespace
}  // namespace qivo
