// qivo_search of the real binary over stdio on the bundled demo library, with the app not running:
// hits from transcripts, summaries and tasks in library order across two pages, and a damaged
// transcript listed as unavailable while the rest is still searched.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "StdioSession.h"

namespace qivo::test {
namespace {

namespace fs = std::filesystem;

// Serves both as the id expected in hits and as the name of the folder whose transcript is cut
// short below.
constexpr const char* weekly = "9F1E2D3C-4B5A-4968-8776-655443322110";

// Works on a private copy of the demo library, which lets the test damage a transcript. A fresh
// copy is made for each test.
class SearchEndToEnd : public ::testing::Test {
  protected:
    SearchEndToEnd() {
        fs::copy(fs::path(QIVO_SOURCE_DIR) / "examples/demo-library/Qivo Recorder", library.support(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // The copied modes depend on the checkout, so both are set outright: the folder is open to
        // its owner alone, and the settings file is readable and writable by its owner alone.
        fs::permissions(library.support() / "MCP", fs::perms::owner_all, fs::perm_options::replace);
        fs::permissions(library.support() / "MCP/access.json", fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
    }

    AgentJSON search(StdioSession& session, const AgentJSON& arguments) {
        const AgentJSON result = session.callTool("qivo_search", arguments);
        EXPECT_NE(result["isError"], AgentJSON(true)) << result;
        return result["structuredContent"];
    }
    // Reduces a page to the kinds of its hits in order, so that one comparison checks both their
    // number and their sequence.
    static std::vector<std::string> kinds(const AgentJSON& page) {
        std::vector<std::string> out;
        for (const AgentJSON& hit : *page["items"].array()) out.push_back(*hit["kind"].string());
        return out;
    }

    LibraryBuilder library{LibraryBuilder::Root::defaultRoot};
};

TEST_F(SearchEndToEnd, HitsAcrossPagesAndAnUnreadableTranscript) {
    StdioSession session(library);
    // Six hits with a limit of five leave exactly one for the second page.
    const AgentJSON first = search(session, AgentJSON::object({{"query", "NOTES"}, {"limit", 5}}));
    EXPECT_EQ(first["search_mode"], AgentJSON("full_scan"));
    EXPECT_EQ(first["total"], AgentJSON(6));
    // The kinds alternate because hits follow the library's order and are not grouped by kind; the
    // sixth hit, a task, comes on the next page.
    EXPECT_EQ(kinds(first),
              (std::vector<std::string>{"transcript", "transcript", "summary", "transcript", "summary"}));
    const AgentJSON hit = (*first["items"].array())[0];
    EXPECT_EQ(hit["id"], AgentJSON(weekly));
    EXPECT_EQ(hit["speaker_name"], AgentJSON("Bo Chen"));
    EXPECT_EQ(hit["snippet"], AgentJSON("The installer is signed; the notes still need a pass."));
    EXPECT_EQ(hit["document_revision"].string()->size(), 64u);
    EXPECT_EQ(first["unavailable_documents"], AgentJSON(JSONArray()));

    // The query and limit are repeated unchanged beside the cursor.
    const AgentJSON second = search(
        session, AgentJSON::object({{"query", "NOTES"}, {"limit", 5}, {"cursor", first["next_cursor"]}}));
    EXPECT_EQ(kinds(second), std::vector<std::string>{"task"});
    EXPECT_TRUE(second["next_cursor"].isNull());

    const fs::path transcript = library.support() / "Library" / weekly / "transcript-r1.json";
    // Cutting the file in half leaves it in place but with its JSON broken off. The session is
    // already running, so it has to notice the change by itself.
    fs::resize_file(transcript, fs::file_size(transcript) / 2);
    // The first search had three transcript hits. One remains here, so the damaged transcript held
    // the other two.
    const AgentJSON damaged =
        search(session, AgentJSON::object({{"query", "notes"}, {"kind", "transcript"}}));
    EXPECT_EQ(kinds(damaged), std::vector<std::string>{"transcript"}) << "the other meeting's hit remains";
    // The damage is reported as data in a successful result, naming the meeting and the kind of
    // document, so the agent can tell that the scan was incomplete.
    EXPECT_EQ(damaged["unavailable_documents"],
              AgentJSON::array({AgentJSON::object({{"id", weekly}, {"kind", "transcript"}})}));
}

}  // namespace
}  // namespace qivo::test
