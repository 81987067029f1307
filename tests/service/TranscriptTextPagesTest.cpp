// The text form of qivo_get_transcript at its edges: how segment texts join into one line, a budget
// of exactly what is left, and what a page says about where it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/LibraryBuilder.h"
#include "json/AgentJSON.h"
#include "platform/Unicode.h"
#include "service/AgentService.h"

namespace qivo {
namespace {

using test::LibraryBuilder;

const std::string meeting = "0A1B2C3D-0000-4000-8000-0000000000AB";

AgentJSON segment(const std::string& speaker, double start, double end, const std::string& text) {
    return AgentJSON::object({{"speaker", speaker}, {"startTime", start}, {"endTime", end}, {"text", text}});
}

class TranscriptTextPages : public ::testing::Test {
  protected:
    TranscriptTextPages() { builder.addMeeting({.id = meeting}); }

    void transcript(const JSONArray& segments) {
        builder.storeTranscript(meeting, ++revision,
                                AgentJSON::object({{"schemaVersion", 1}, {"segments", segments}}).text());
    }
    AgentJSON page(std::int64_t budget, const std::optional<std::string>& cursor = std::nullopt) {
        JSONObject arguments{{"meeting_id", meeting}, {"format", "text"}, {"max_chars", budget}};
        if (cursor) arguments.set("cursor", *cursor);
        return service.call("qivo_get_transcript", AgentJSON(std::move(arguments)), {});
    }

    LibraryBuilder builder;
    AgentService service{builder.library()};
    std::int64_t revision = 0;
};

TEST_F(TranscriptTextPages, SegmentTextsJoinWithOneSpaceOnlyBetweenTwoNonWhiteEnds) {
    const struct {
        const char* description;
        std::string first;
        std::string second;
        std::string joined;
    } rows[] = {
        {"two words", "Hello", "world", "Hello world"},
        {"a leading space", "Hello", " world", "Hello world"},
        {"a trailing space", "Hello ", "world", "Hello world"},
        {"both", "Hello ", " world", "Hello  world"},
        {"a leading no-break space", "Hello", "\u00A0world", "Hello\u00A0world"},
        {"a leading ideographic space", "Hello", "\u3000world", "Hello\u3000world"},
        {"a leading line feed", "Hello", "\nworld", "Hello\nworld"},
        {"a zero-width space is no white space", "Hello", "\u200Bworld", "Hello \u200Bworld"},
        {"an empty first text", "", "world", "world"},
        {"an empty second text", "Hello", "", "Hello"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        transcript({segment("remote.1", 0, 1, row.first), segment("remote.1", 2, 3, row.second)});
        EXPECT_EQ(page(1000)["text"], AgentJSON("[00:00–00:03] Участник 1: " + row.joined));
    }
}

class TranscriptTextPagesOfLines : public TranscriptTextPages {
  protected:
    // Thirty lines of two speakers in turn, each line two segments joined.
    TranscriptTextPagesOfLines() {
        JSONArray segments;
        for (int line = 0; line < 30; ++line) {
            const std::string speaker = line % 2 == 0 ? "remote.1" : "remote.2";
            const double start = line * 10;
            segments.push_back(
                segment(speaker, start, start + 1, std::string(40, static_cast<char>('a' + line % 26))));
            segments.push_back(segment(speaker, start + 2, start + 3, "and more words"));
        }
        transcript(segments);
        whole = page(250000);
    }

    AgentJSON whole;
};

TEST_F(TranscriptTextPagesOfLines, ABudgetOfExactlyWhatIsLeftRunsToTheEnd) {
    const std::int64_t total = *whole["total_chars"].int64();
    ASSERT_GT(total, 2000);
    // From the start: the whole text is one complete page, never cached.
    const AgentJSON all = page(total);
    EXPECT_EQ(all["complete"], AgentJSON(true));
    EXPECT_EQ(all["chars"], AgentJSON(total));
    EXPECT_TRUE(all["next_cursor"].isNull());
    EXPECT_TRUE(all["snapshot_id"].isNull());
    EXPECT_EQ(all["ends_mid_line"], AgentJSON(false));

    // From a cursor: what is left, exactly.
    const AgentJSON first = page(1000);
    const std::string cursor = *first["next_cursor"].string();
    const std::int64_t left = total - *first["chars"].int64();
    ASSERT_GE(left, 1000);
    const AgentJSON rest = page(left, cursor);
    EXPECT_EQ(rest["complete"], AgentJSON(true));
    EXPECT_EQ(rest["chars"], AgentJSON(left));
    EXPECT_TRUE(rest["next_cursor"].isNull());
    EXPECT_EQ(rest["ends_mid_line"], AgentJSON(false));
    EXPECT_EQ(*first["text"].string() + *rest["text"].string(), *whole["text"].string());
    // One less, and the page ends at the start of the last line instead.
    const AgentJSON short1 = page(left - 1, cursor);
    EXPECT_EQ(short1["complete"], AgentJSON(false));
    EXPECT_EQ(short1["ends_mid_line"], AgentJSON(false));
}

TEST_F(TranscriptTextPagesOfLines, APageCutBetweenLinesNamesItsOwnLastLine) {
    const std::string& text = *whole["text"].string();
    // Line k covers segments 2k and 2k + 1.
    for (const std::int64_t budget : {1000, 1234, 1500}) {
        SCOPED_TRACE(budget);
        std::optional<std::string> cursor;
        std::int64_t offset = 0;
        for (;;) {
            const AgentJSON p = page(budget, cursor);
            const std::string& pageText = *p["text"].string();
            const std::int64_t end = offset + *p["chars"].int64();
            // The lines the page holds, counted from the text before it and its own line feeds.
            const std::size_t before = unicode::scalarPrefix(text, static_cast<std::size_t>(offset));
            const std::int64_t firstLine =
                static_cast<std::int64_t>(std::count(text.begin(), text.begin() + before, '\n'));
            const std::int64_t feeds =
                static_cast<std::int64_t>(std::count(pageText.begin(), pageText.end(), '\n'));
            const bool complete = p["complete"] == AgentJSON(true);
            // Cut between lines: the page ends with its last line's line feed, and that line is its last.
            const std::int64_t lastLine = complete ? firstLine + feeds : firstLine + feeds - 1;
            EXPECT_EQ(p["starts_mid_line"], AgentJSON(false));
            EXPECT_EQ(p["ends_mid_line"], AgentJSON(false));
            if (!complete) {
                EXPECT_EQ(pageText.back(), '\n');
            }
            EXPECT_EQ(p["first_segment_index"], AgentJSON(2 * firstLine));
            EXPECT_EQ(p["last_segment_index"], AgentJSON(2 * lastLine + 1));
            if (complete) break;
            cursor = *p["next_cursor"].string();
            offset = end;
        }
    }
}

}  // namespace
}  // namespace qivo
