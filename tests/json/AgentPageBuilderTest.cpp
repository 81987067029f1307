/*
 * Feeds rows one at a time to AgentPage::Builder, as values or as ready-made texts, and compares
 * each page with what AgentPage::result gives for the whole list. Errors must match as well, in
 * code and message.
 */
#include <gtest/gtest.h>

#include "fixtures/ExpectFailure.h"
#include "json/AgentPage.h"

namespace qivo {
namespace {

// Rows given one by one, as values or as their texts, page exactly as the complete list does.
TEST(AgentPageBuilder, GivesTheCompleteListsPages) {
    JSONArray rows;
    for (int i = 0; i < 75; ++i)
        rows.push_back(AgentJSON::object({{"n", i}, {"t", "é/" + std::to_string(i)}}));
    const auto built = [&](const AgentJSON& arguments, bool asText) {
        AgentPage::Builder page(arguments, "ctx");
        for (const AgentJSON& row : rows) asText ? page.addText(row.text()) : page.add(row);
        return page.finish();
    };
    AgentJSON arguments = AgentJSON::object({{"q", 1}, {"limit", 30}});
    for (int pageNumber = 0; pageNumber < 3; ++pageNumber) {
        SCOPED_TRACE(pageNumber);
        const AgentJSON expected = AgentPage::result(rows, arguments, "ctx");
        EXPECT_EQ(built(arguments, false), expected);
        EXPECT_EQ(built(arguments, true), expected);
        // With 75 rows and a limit of 30 the pages hold 30, 30 and 15 rows, so the builder is
        // tried on a first, a middle and a last page, each reached by the cursor before it.
        arguments.object()->set("cursor", expected["next_cursor"]);
    }
    // The first arguments are wrong twice, yet the limit is what gets reported: it is checked
    // before the cursor.
    for (const AgentJSON& bad :
         {AgentJSON::object({{"limit", 0}, {"cursor", "abc"}}), AgentJSON::object({{"limit", 101}})}) {
        test::expectFailure([&] { built(bad, true); }, "invalid_arguments", "limit must be 1...100");
    }
    test::expectFailure(
        [&] {
            built(AgentJSON::object({{"cursor", "abc"}}), true);
        },
        "snapshot_changed", "Read a new first page; snapshot or query changed");
}

}  // namespace
}  // namespace qivo
