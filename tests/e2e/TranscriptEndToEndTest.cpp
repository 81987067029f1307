// Reading a transcript through the real binary over stdio: a 300,000-character text in pages, each
// sent as the JSON of its facts followed by its text; a cursor carried over to a second process; the
// segment format's pages.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "StdioSession.h"
#include "platform/Unicode.h"

namespace qivo::test {
namespace {

constexpr const char* meeting = "4D5E6F70-8192-4A3B-9C4D-5E6F708192A3";

// One page taken apart: the decoded facts and the raw text they describe.
struct Page {
    AgentJSON facts;
    std::string text;
};

class TranscriptEndToEnd : public ::testing::Test {
  protected:
    // Stores 500 segments that alternate between two speakers, one every 30 seconds and 20 seconds
    // long. At 580 scalars or more each they make at least 290,000; the times and names rendered
    // in front of them add the rest of the length the test asks for.
    TranscriptEndToEnd() {
        library.addMeeting({.id = meeting, .title = "Long review"});
        library.allowEverything();
        JSONArray segments;
        for (int i = 0; segments.size() < 500; ++i) {
            std::string text;
            // Counted in scalars, not bytes: a Cyrillic letter is one scalar in two bytes, and the
            // flag is two scalars of four bytes each. Pages measured or cut by bytes would
            // therefore disagree with the checks below.
            while (unicode::scalarCount(text) < 580)
                text += i % 3 ? "обсуждение \U0001F1FA\U0001F1E6 плана " : "review ";
            segments.push_back(AgentJSON::object({
                {"speaker", i % 2 ? "remote.1" : "me"},
                {"lane", i % 2 ? "others" : "me"},
                {"startTime", i * 30.0},
                {"endTime", i * 30.0 + 20},
                {"text", text},
                {"words", AgentJSON::array({AgentJSON::object({{"word", "review"}, {"start", i * 30.0}})})},
            }));
        }
        library.storeTranscript(
            meeting, 1, AgentJSON::object({{"schemaVersion", 1}, {"segments", std::move(segments)}}).text());
        // Only the remote speaker gets a name; the lines of "me" are rendered as "Я".
        library.sidecar(meeting, "speakers.json", R"({"speakers": {"remote.1": {"name": "Dana"}}})");
    }

    // One text page: two text items, the facts without "text", then the text itself.
    static Page textPage(StdioSession& session, const std::string& cursor = "") {
        JSONObject arguments{{"meeting_id", meeting}, {"format", "text"}};
        if (!cursor.empty()) arguments.set("cursor", cursor);
        const AgentJSON result = session.callTool("qivo_get_transcript", AgentJSON(std::move(arguments)));
        EXPECT_NE(result["isError"], AgentJSON(true)) << result;
        // In this format the facts travel as the first content item, so there must be no second
        // copy of them as structured content.
        EXPECT_FALSE(result.object()->contains("structuredContent"));
        const JSONArray& content = *result["content"].array();
        EXPECT_EQ(content.size(), 2u);
        Page page{AgentJSON::decode(*content[0]["text"].string()), *content[1]["text"].string()};
        EXPECT_FALSE(page.facts.object()->contains("text"));
        // An exact count, so a fact added to or dropped from the answer fails here and has to be
        // changed on purpose.
        EXPECT_EQ(page.facts.object()->size(), 19u);
        return page;
    }

    LibraryBuilder library;
};

// Follows the cursors to the end, joins the pages and checks the whole, then uses the first page's
// cursor again in other processes.
TEST_F(TranscriptEndToEnd, ALongTextInPagesAndACursorFromAnEarlierProcess) {
    auto session = std::make_unique<StdioSession>(library);
    std::vector<Page> pages{textPage(*session)};
    const std::int64_t total = *pages[0].facts["total_chars"].int64();
    ASSERT_GT(total, 300000);
    while (pages.back().facts["complete"] != AgentJSON(true)) {
        // Points into the vector, so it must not be used after the push_back below, which may move
        // the pages. Each turn takes it afresh.
        const Page& last = pages.back();
        ASSERT_EQ(last.facts["chars"].int64(), static_cast<std::int64_t>(unicode::scalarCount(last.text)));
        Page next = textPage(*session, *last.facts["next_cursor"].string());
        // Each page begins exactly where the one before ended: a page at offset 0 with 1000 chars
        // is followed by offset 1000. A gap or an overlap fails here.
        EXPECT_EQ(*next.facts["offset"].int64(),
                  *last.facts["offset"].int64() + *last.facts["chars"].int64());
        pages.push_back(std::move(next));
    }
    // With three pages or more, the second one, compared again below, is neither the first nor the
    // last.
    ASSERT_GE(pages.size(), 3u);
    std::string whole;
    for (const Page& page : pages) whole += page.text;
    EXPECT_EQ(static_cast<std::int64_t>(unicode::scalarCount(whole)), total);
    // A search backwards from position 0 can match only there, so this tests the beginning of the
    // text.
    EXPECT_EQ(whole.rfind("[00:00–00:20] Я: review review", 0), 0u);
    EXPECT_NE(whole.find("\n[00:30–00:50] Dana: обсуждение"), std::string::npos);

    // The same reading continues in a new process, which renders the snapshot again.
    const std::string cursor = *pages[0].facts["next_cursor"].string();
    // The first session is gone before the next one opens, so the cursor string is all that is
    // carried over.
    session.reset();
    StdioSession later(library);
    const Page again = textPage(later, cursor);
    EXPECT_EQ(again.text, pages[1].text);
    // The facts include the next cursor, so both processes must also produce the same one.
    EXPECT_EQ(again.facts, pages[1].facts);

    // Renamed speakers: the new process's cached snapshot still reads as before; a third does not.
    library.sidecar(meeting, "speakers.json", R"({"speakers": {"remote.1": {"name": "Dina"}}})");
    EXPECT_EQ(textPage(later, cursor).text, pages[1].text);
    StdioSession third(library);
    // This process has no cached snapshot and renders the text with "Dina", which no longer
    // matches what the cursor was made for. The error comes as structured content although the
    // text format was asked for.
    const AgentJSON expired =
        third.callTool("qivo_get_transcript",
                       AgentJSON::object({{"meeting_id", meeting}, {"format", "text"}, {"cursor", cursor}}));
    EXPECT_EQ(expired["isError"], AgentJSON(true));
    EXPECT_EQ(expired["structuredContent"]["error"]["code"], AgentJSON("snapshot_expired"));
}

TEST_F(TranscriptEndToEnd, SegmentPages) {
    StdioSession session(library);
    std::size_t rows = 0;
    // Null for the first page, and null again after the last; declared outside the loop because
    // its condition reads it.
    AgentJSON cursor;
    do {
        JSONObject arguments{{"meeting_id", meeting}, {"limit", 100}};
        if (!cursor.isNull()) arguments.set("cursor", cursor);
        const AgentJSON result = session.callTool("qivo_get_transcript", AgentJSON(std::move(arguments)));
        const AgentJSON& page = result["structuredContent"];
        ASSERT_EQ(page["total"], AgentJSON(500)) << result;
        for (const AgentJSON& row : *page["items"].array()) {
            // The count runs on across pages, so a row skipped or repeated at a page boundary
            // shows as a wrong index.
            EXPECT_EQ(row["segment_index"], AgentJSON(rows++));
            EXPECT_FALSE(row.object()->contains("words"));
        }
        // Both speakers are listed on every page.
        EXPECT_EQ(page["participants"].array()->size(), 2u);
        cursor = page["next_cursor"];
    } while (!cursor.isNull());
    EXPECT_EQ(rows, 500u);
}

}  // namespace
}  // namespace qivo::test
