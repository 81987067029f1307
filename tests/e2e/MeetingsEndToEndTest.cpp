// The meeting tools of the real binary over stdio on the bundled demo library, with the app not
// running: an agent finds its way from projects to a summary page, and sees the registry change.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "StdioSession.h"
#include "platform/Files.h"

namespace qivo::test {
namespace {

namespace fs = std::filesystem;

// The demo library's meeting that the test follows. It has to match an id in the bundled registry:
// it is expected first in the listing, is found by its title, and is then opened by this id.
constexpr const char* weekly = "9F1E2D3C-4B5A-4968-8776-655443322110";

// Each test gets its own copy of the demo library, so it can rewrite the registry without touching
// the source tree. The constructor has the copy ready before a test body starts its session on it.
class MeetingsEndToEnd : public ::testing::Test {
  protected:
    MeetingsEndToEnd() {
        // Without overwrite_existing, a file already present in the support folder would make the
        // copy throw.
        fs::copy(fs::path(QIVO_SOURCE_DIR) / "examples/demo-library/Qivo Recorder", library.support(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // git keeps no modes; the settings must be private.
        fs::permissions(library.support() / "MCP", fs::perms::owner_all, fs::perm_options::replace);
        fs::permissions(library.support() / "MCP/access.json", fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
    }

    // The tool's result, which must not be an error.
    AgentJSON call(StdioSession& session, const std::string& tool, const AgentJSON& arguments) {
        // Only an isError of true fails the check, so a result without the key passes. Calls that
        // are meant to fail go to the session directly, as the last one below does.
        const AgentJSON result = session.callTool(tool, arguments);
        EXPECT_NE(result["isError"], AgentJSON(true)) << tool << ": " << result;
        return result["structuredContent"];
    }

    LibraryBuilder library{LibraryBuilder::Root::defaultRoot};
};

TEST_F(MeetingsEndToEnd, FromProjectsToASummaryPage) {
    StdioSession session(library);
    const AgentJSON projects = call(session, "qivo_list_projects", AgentJSON::object({}));
    // Stops the test on a wrong count, because the next line indexes the items unchecked.
    ASSERT_EQ(projects["total"], AgentJSON(2));
    const AgentJSON product = (*projects["items"].array())[0];
    EXPECT_EQ(product["name"], AgentJSON("Product"));
    const AgentJSON folders =
        call(session, "qivo_list_folders", AgentJSON::object({{"project_id", product["id"]}}));
    EXPECT_EQ((*folders["items"].array())[0]["name"], AgentJSON("Syncs"));

    // Two of the three meetings fit on this page, so it must hand out a cursor for the third.
    const AgentJSON first = call(session, "qivo_list_meetings", AgentJSON::object({{"limit", 2}}));
    EXPECT_EQ(first["total"], AgentJSON(3));
    EXPECT_EQ((*first["items"].array())[0]["id"], AgentJSON(weekly)) << "newest first";
    const AgentJSON rest =
        call(session, "qivo_list_meetings", AgentJSON::object({{"cursor", first["next_cursor"]}}));
    EXPECT_EQ((*rest["items"].array())[0]["title"], AgentJSON("Planning: Q1 roadmap"));
    EXPECT_TRUE(rest["next_cursor"].isNull());

    // Leading spaces and mixed case are there to be normalised: the query still counts as an exact
    // match of "Weekly product sync".
    const AgentJSON found =
        call(session, "qivo_find_meeting", AgentJSON::object({{"query", "  WEEKLY product Sync"}}));
    EXPECT_EQ(found["unique_exact_id"], AgentJSON(weekly));
    EXPECT_EQ(found["normalized_query"], AgentJSON("weekly product sync"));

    const AgentJSON meeting = call(session, "qivo_get_meeting", AgentJSON::object({{"meeting_id", weekly}}));
    EXPECT_EQ(meeting["transcript_available"], AgentJSON(true));
    EXPECT_EQ(meeting["summary_available"], AgentJSON(true));

    const AgentJSON summary = call(session, "qivo_get_summary", AgentJSON::object({{"meeting_id", weekly}}));
    EXPECT_EQ(summary["generation_id"], AgentJSON("G-9F1E2D3C"));
    const std::string text = *(*summary["items"].array())[0]["text"].string();
    EXPECT_EQ(text.substr(0, 8), "Summary\n");

    // The app renames a meeting in place: one byte of the registry differs at the next call.
    const fs::path registry = library.support() / "library.json";
    std::string bytes = platform::readFile(registry, 1 << 20);
    // The pattern includes the key and its spacing, so only a title field matches, not the same
    // words elsewhere in the registry.
    const std::size_t title = bytes.find(R"("title": "Weekly product sync")");
    ASSERT_NE(title, std::string::npos);
    // The text before the title, from the opening quote of the key to the opening quote of the
    // value, is 10 characters long, so offset 10 is the "W". The file keeps its length.
    bytes[title + 10] = 'w';
    platform::replaceFile(registry, bytes);
    const AgentJSON renamed = call(session, "qivo_list_meetings", AgentJSON::object({{"limit", 2}}));
    EXPECT_EQ((*renamed["items"].array())[0]["title"], AgentJSON("weekly product sync"));
    EXPECT_NE(renamed["snapshot_revision"], first["snapshot_revision"]);
    // This cursor was issued before the rename, so it belongs to the old snapshot and must be
    // refused, not continued over changed data.
    const AgentJSON stale =
        session.callTool("qivo_list_meetings", AgentJSON::object({{"cursor", first["next_cursor"]}}));
    EXPECT_EQ(stale["structuredContent"]["error"]["code"], AgentJSON("snapshot_changed")) << stale;
}

}  // namespace
}  // namespace qivo::test
