// qivo_get_transcript through the service over libraries laid out by the fixture builder: the checks
// in their order, segment rows and their pages, text pages over cached and rebuilt snapshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/ExpectFailure.h"
#include "fixtures/JSON.h"
#include "fixtures/LibraryBuilder.h"
#include "json/AgentJSON.h"
#include "platform/Unicode.h"
#include "service/AgentService.h"
#include "transcript/TranscriptCursor.h"

namespace qivo {
namespace {

using test::expectFailure;
using test::LibraryBuilder;

// The two ids differ only in their last digit. The first meeting has a title, named speakers and
// five segments; the second has no title and a single segment.
const std::string meetingA = "0A1B2C3D-0000-4000-8000-00000000000A";
const std::string meetingB = "0A1B2C3D-0000-4000-8000-00000000000B";

using test::json;

// A segment with a word array, as the recorder writes them.
AgentJSON segment(const std::string& speaker, double start, double end, const std::string& text) {
    // Only the exact speaker "me" gets the lane "me"; "nearby" and the remote speakers all go to
    // "others". The word array is a single fixed entry whose time equals the start, enough for a
    // test to see that rows leave it out.
    return AgentJSON::object({
        {"speaker", speaker},
        {"lane", speaker == "me" ? "me" : "others"},
        {"startTime", start},
        {"endTime", end},
        {"text", text},
        {"words", AgentJSON::array({AgentJSON::object({{"w", "word"}, {"t", start}})})},
    });
}

// Takes bare segments and wraps them as a stored document. Entries need not be objects, which lets
// a test put a number among the segments.
std::string transcriptOf(const JSONArray& segments) {
    return AgentJSON::object({{"schemaVersion", 1}, {"segments", segments}}).text();
}

// Googletest builds a new fixture for each test, so every test starts with its own library, a new
// service and an empty snapshot cache. The service is created by its member initialiser before the
// constructor body adds the meetings, so the tests rely on it reading what is stored later.
class TranscriptTools : public ::testing::Test {
  protected:
    TranscriptTools() {
        library.addMeeting({.id = meetingA, .title = "Planning"});
        library.addMeeting({.id = meetingB, .title = std::nullopt});
        // The segments cover the cases the tests need: two neighbours of one speaker that text
        // joins into one line, a "nearby" one at index 3 that no output shows, and pauses at 2–3,
        // 4–5 and 7–10 s for the intervals.
        writeTranscript(meetingA, 1,
                        {segment("remote.1", 0, 2, "Hello"), segment("remote.1", 3, 4, "there"),
                         segment("me", 5, 6, "Hi"), segment("nearby", 6, 7, "(muffled)"),
                         segment("remote.2", 10, 12, "Bye")});
        writeTranscript(meetingB, 1, {segment("me", 0, 1, "Only me")});
        speakers(meetingA, original);
    }
    // Kept as a constant because a test that renames speakers must later put back exactly this
    // document for an old cursor to fit again.
    static constexpr const char* original =
        R"({"speakers": {"remote.1": {"name": "Ann"}, "remote.2": {"name": "Bob"}}})";

    void writeTranscript(const std::string& id, std::int64_t revision, const JSONArray& segments) {
        library.storeTranscript(id, revision, transcriptOf(segments));
    }
    void speakers(const std::string& id, const std::string& document) {
        library.sidecar(id, "speakers.json", document);
    }
    // A new service over the same library: what a second process sees.
    void restart() { service = std::make_unique<AgentService>(library.library()); }
    AgentJSON call(const std::string& arguments) {
        return service->call("qivo_get_transcript", json(arguments), {});
    }
    // The extra arguments are spliced in just before the closing brace, so a non-empty value must
    // begin with a comma, as in `, "max_chars": 1000`.
    AgentJSON text(const std::string& id, const std::string& more = "") {
        return call(R"({"meeting_id": ")" + id + R"(", "format": "text")" + more + "}");
    }

    // Must stay declared before the service: members are initialised in this order and destroyed
    // in reverse, and the service is built from this library.
    LibraryBuilder library;
    std::unique_ptr<AgentService> service = std::make_unique<AgentService>(library.library());
};

// Several calls break two rules at once, and the failure that comes back shows which check runs
// first. The order is format, options that fit the format, their ranges, meeting, revision,
// interval and at last the cursor.
TEST_F(TranscriptTools, ChecksInOrder) {
    // An open JSON fragment without braces; each case adds its own braces and further arguments.
    const std::string id = R"("meeting_id": ")" + meetingA + R"(")";
    // Fills the four middle fields of a cursor that has the outward form t1.g.g.g.g.0. It is
    // expected to be refused with the same message as plain junk.
    const std::string g = "0123456789abcdef";
    struct Case {
        std::string arguments;
        const char* code;
        const char* message;
    };
    // A call without a format is treated as segments, which is why max_chars alone is refused in
    // the second case. The same junk cursor gives invalid_cursor for text but snapshot_changed for
    // segments, so a caller has to handle both codes.
    const Case cases[] = {
        {"{" + id + R"(, "format": "Text"})", "invalid_arguments", "format must be segments or text"},
        {"{" + id + R"(, "max_chars": 5000, "revision": "x"})", "invalid_arguments",
         "max_chars applies to format=text; use limit with format=segments"},
        {"{" + id + R"(, "format": "text", "limit": 50, "max_chars": 5})", "invalid_arguments",
         "limit applies to format=segments; use max_chars with format=text"},
        {"{" + id + R"(, "format": "text", "max_chars": 999})", "invalid_arguments",
         "max_chars must be 1000...250000"},
        {"{" + id + R"(, "format": "text", "max_chars": 250001})", "invalid_arguments",
         "max_chars must be 1000...250000"},
        {R"({"meeting_id": "0A1B2C3D-0000-4000-8000-0000000000FF", "format": "text", "revision": "x"})",
         "not_found", "Meeting unavailable in this connection"},
        {"{" + id + R"(, "format": "text", "revision": "x", "from_seconds": -1})", "revision_unavailable",
         "Requested transcript revision is no longer current"},
        {"{" + id + R"(, "revision": "x"})", "revision_unavailable",
         "Requested transcript revision is no longer current"},
        {"{" + id + R"(, "format": "text", "from_seconds": -1, "cursor": "junk"})", "invalid_arguments",
         "Invalid transcript interval"},
        {"{" + id + R"(, "from_seconds": 5, "to_seconds": 4})", "invalid_arguments",
         "Invalid transcript interval"},
        {"{" + id + R"(, "format": "text", "cursor": "junk"})", "invalid_cursor",
         "Cursor does not belong to this meeting, format and interval"},
        {"{" + id + R"(, "format": "text", "cursor": "t1.)" + g + "." + g + "." + g + "." + g + R"(.0"})",
         "invalid_cursor", "Cursor does not belong to this meeting, format and interval"},
        {"{" + id + R"(, "cursor": "junk"})", "snapshot_changed",
         "Read a new first page; snapshot or query changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        expectFailure([&] { call(c.arguments); }, c.code, c.message);
    }
    // Both ends of the range are allowed, next to the refused 999 and 250001, and the page echoes
    // the budget it was given.
    for (const char* budget : {"1000", "250000"}) {
        EXPECT_EQ(text(meetingA, std::string(R"(, "max_chars": )") + budget)["max_chars"], json(budget));
    }
}

TEST_F(TranscriptTools, SegmentRowsWithoutWordsInClusterChunks) {
    // Adds up to 9,000 grapheme clusters: 1,500 times "ab" makes 3,000, 1,500 flags make 1,500,
    // and the run of x adds 4,500. With at most 4,000 clusters in a row, the segment needs three
    // rows.
    std::string long9000;
    for (int i = 0; i < 3000; ++i) long9000 += i % 2 ? "ab" : "\U0001F1FA\U0001F1E6";  // 2 or 1 clusters
    long9000 += std::string(4500, 'x');
    // The bare number is not an object but still gets a row, while the "nearby" segment gets none.
    // That makes 3 + 1 = 4 rows.
    writeTranscript(meetingA, 2,
                    {segment("remote.1", 0, 1, long9000), AgentJSON(7), segment("nearby", 0, 1, "z")});
    const AgentJSON page = call(R"({"meeting_id": ")" + meetingA + R"("})");
    const JSONArray& items = *page["items"].array();
    ASSERT_EQ(items.size(), 4u);
    std::string joined;
    // The parts of one segment share its index and speaker and are numbered from 0. Joining them
    // must give back the text byte for byte, so no cluster is lost or repeated at a cut.
    for (int part = 0; part < 3; ++part) {
        EXPECT_EQ(items[part]["part"], AgentJSON(part));
        EXPECT_EQ(items[part]["segment_index"], AgentJSON(0));
        EXPECT_FALSE(items[part].object()->contains("words"));
        EXPECT_EQ(items[part]["speaker_name"], AgentJSON("Ann"));
        // The limit counts clusters, not bytes or scalars: a flag is two scalars and eight bytes
        // but counts once.
        EXPECT_LE(unicode::graphemeCount(*items[part]["text"].string()), 4000u);
        joined += *items[part]["text"].string();
    }
    EXPECT_EQ(joined, long9000);
    // An entry without usable fields falls back to the collective speaker and an empty text. It
    // has no time keys at all, and it keeps its own place in the transcript as its index.
    EXPECT_EQ(items[3],
              json(R"({"speaker": "others", "participant_id": "others", "speaker_name": "Другие участники",
        "speaker_named": false, "speaker_identity": "collective", "text": "", "segment_index": 1, "part": 0})"));
    EXPECT_EQ(page["participants"], json(R"([
        {"participant_id": "remote.1", "name": "Ann", "named": true, "identity": "meeting_participant"},
        {"participant_id": "others", "name": "Другие участники", "named": false, "identity": "collective"}])"));
    EXPECT_EQ(page["meeting_id"], AgentJSON(meetingA));
    EXPECT_EQ(page["source_id"], AgentJSON("local"));
    // The total counts rows, so a long segment counts once for each of its parts.
    EXPECT_EQ(page["total"], AgentJSON(4));
    EXPECT_EQ(page["speaker_directory"]["marks"], json("[]"));
    EXPECT_EQ(page["document_revision"].string()->size(), 64u);
}

TEST_F(TranscriptTools, SegmentPagesFollowTheIntervalAndTheSpeakers) {
    const std::string args =
        R"({"meeting_id": ")" + meetingA + R"(", "from_seconds": 4, "to_seconds": 5, "limit": 1)";
    const AgentJSON first = call(args + "}");
    // Both ends of the interval are inclusive: the segment at 3–4 s touches 4, the one at 5–6 s
    // touches 5, and the one at 0–2 s stays out.
    ASSERT_EQ(first["total"], AgentJSON(2)) << "segments touching 4 and 5 s; nearby never";
    // The index is the place in the stored transcript, not in the filtered list, so the first row
    // of this page has index 1.
    EXPECT_EQ((*first["items"].array())[0]["segment_index"], AgentJSON(1));
    const std::string cursor = *first["next_cursor"].string();
    const AgentJSON second = call(args + R"(, "cursor": ")" + cursor + R"("})");
    EXPECT_EQ((*second["items"].array())[0]["segment_index"], AgentJSON(2));
    // Renamed speakers change the rows, so the cursor no longer fits.
    speakers(meetingA, R"({"speakers": {"remote.1": {"name": "Anna"}}})");
    expectFailure([&] { call(args + R"(, "cursor": ")" + cursor + R"("})"); }, "snapshot_changed",
                  "Read a new first page; snapshot or query changed");
}

TEST_F(TranscriptTools, AWholeTextInOnePage) {
    const AgentJSON page = text(meetingA);
    // The first two segments share a speaker and become one line that runs from the start of the
    // first to the end of the second. Lines are separated by a newline, with none after the last.
    EXPECT_EQ(*page["text"].string(),
              "[00:00–00:04] Ann: Hello there\n[00:05–00:06] Я: Hi\n[00:10–00:12] Bob: Bye");
    EXPECT_EQ(page["complete"], AgentJSON(true));
    EXPECT_TRUE(page["next_cursor"].isNull());
    EXPECT_TRUE(page["snapshot_id"].isNull());
    EXPECT_TRUE(page["interval"].isNull());
    EXPECT_EQ(page["title"], AgentJSON("Planning"));
    EXPECT_EQ(page["first_segment_index"], AgentJSON(0));
    // The last segment keeps its stored index 4 although the skipped "nearby" segment stands
    // before it.
    EXPECT_EQ(page["last_segment_index"], AgentJSON(4));
    EXPECT_EQ(page["chars"], page["total_chars"]);
    // Pins the number of fields, so adding or dropping one in the response fails here.
    EXPECT_EQ(page.object()->size(), 20u);
    EXPECT_EQ(service->snapshots().count(), 0u) << "a one-page transcript is never cached";

    // With only an upper bound given, the interval is reported with 0 as its start. The segment at
    // 0–1 s overlaps it.
    const AgentJSON b = text(meetingB, R"(, "to_seconds": 0.5)");
    EXPECT_TRUE(b["title"].isNull());
    EXPECT_EQ(b["interval"], json(R"({"from_seconds": 0, "to_seconds": 0.5})"));
    // An interval that matches nothing is a complete, empty page with null indexes, not a failure.
    const AgentJSON none = text(meetingB, R"(, "from_seconds": 2)");
    EXPECT_EQ(none["text"], AgentJSON(""));
    EXPECT_EQ(none["complete"], AgentJSON(true));
    EXPECT_TRUE(none["first_segment_index"].isNull());
    EXPECT_TRUE(none["last_segment_index"].isNull());
    EXPECT_EQ(none["participants"], json("[]"));
}

// Replaces meeting A's transcript with one longer than even the largest text budget, so that
// reading it takes several pages and a snapshot.
class LongTranscript : public TranscriptTools {
  protected:
    LongTranscript() {
        JSONArray segments;
        // About 300,000 scalars over 600 lines of Cyrillic, a flag and plain words.
        for (int i = 0; i < 600; ++i) {
            // The loop counts bytes, so the scalars differ by line: 40 rounds of the 20-byte
            // Cyrillic phrase give 360 scalars, while 80 rounds of the 10-byte plain one give 800.
            std::string words;
            while (words.size() < 800) words += i % 5 ? "слово \U0001F1FA\U0001F1E6 " : "word word ";
            // Speakers alternate, so neighbouring segments are not joined and each one starts a
            // line of its own.
            segments.push_back(segment(i % 2 ? "remote.1" : "remote.2", i * 10.0, i * 10.0 + 5, words));
        }
        writeTranscript(meetingA, 1, segments);
    }

    // Reads every page from the first; returns the cursors handed out.
    std::vector<std::string> readAll(std::string& whole, const std::string& more = "") {
        // The same extra arguments go with every page, since a cursor is tied to the interval it
        // was made for. The checks here are EXPECT ones because the ASSERT macros cannot be used
        // in a function that returns a value.
        std::vector<std::string> cursors;
        AgentJSON page = text(meetingA, more);
        std::int64_t offset = 0;
        while (true) {
            // Offsets count scalars over the whole transcript, so each page must start exactly
            // where the sum of the earlier pages' chars ends.
            EXPECT_EQ(page["offset"].int64(), offset);
            whole += *page["text"].string();
            offset += *page["chars"].int64();
            if (page["complete"] == AgentJSON(true)) break;
            // A page that leaves more to read must name the snapshot the rest comes from.
            EXPECT_FALSE(page["snapshot_id"].isNull());
            cursors.push_back(*page["next_cursor"].string());
            page = text(meetingA, more + R"(, "cursor": ")" + cursors.back() + R"(")");
        }
        EXPECT_EQ(page["total_chars"].int64(), offset);
        return cursors;
    }
};

TEST_F(LongTranscript, PagesJoinBackToTheWholeText) {
    std::string whole;
    const std::vector<std::string> cursors = readAll(whole);
    EXPECT_GE(cursors.size(), 2u);
    // All pages of one reading come from a single cached snapshot.
    EXPECT_EQ(service->snapshots().count(), 1u);
    EXPECT_EQ(unicode::scalarCount(whole), *text(meetingA)["total_chars"].int64());
    // The 36 are bytes: the dash in the times takes three of them.
    EXPECT_EQ(whole.substr(0, 36), "[00:00–00:05] Bob: word word word ");

    // Lines are never cut while a line start lies inside the budget.
    const AgentJSON second = text(meetingA, R"(, "cursor": ")" + cursors[0] + R"(")");
    EXPECT_EQ(second["starts_mid_line"], AgentJSON(false));
    EXPECT_EQ(second["ends_mid_line"], AgentJSON(false));
    // The newline before a cut belongs to the page that ends there, so the next page begins
    // directly with a line.
    EXPECT_EQ(second["text"].string()->back(), '\n');

    std::string small;
    // A line here has about 820 scalars at most, so even the smallest budget holds a whole one.
    // The page size must not change the joined text.
    readAll(small, R"(, "max_chars": 1000)");
    EXPECT_EQ(small, whole);
}

TEST_F(LongTranscript, CursorsAcrossProcessesAndChanges) {
    const AgentJSON first = text(meetingA);
    const std::string cursor = *first["next_cursor"].string();
    // Repeats the request for the second page. Using a cursor does not consume it, so the same one
    // serves the whole test.
    const auto next = [&](const std::string& more = "") {
        return text(meetingA, more + R"(, "cursor": ")" + cursor + R"(")");
    };
    const AgentJSON second = next();

    // Another process rebuilds the snapshot under the cursor's id and gives the same page.
    restart();
    // Compares the entire response, so the rebuilt snapshot must agree in its id and speaker data
    // as well as in the text.
    EXPECT_EQ(next(), second);
    EXPECT_EQ(service->snapshots().count(), 1u);

    // Renamed speakers: the cached snapshot keeps the first page's names...
    speakers(meetingA, R"({"speakers": {"remote.1": {"name": "Ann"}}})");
    EXPECT_EQ(next()["text"], second["text"]);
    // ...and once it has left the cache the reading is over.
    restart();
    // The rebuilt text would carry the new names and no longer match the cursor's fingerprint, so
    // the reading fails rather than mix two versions.
    expectFailure([&] { next(); }, "snapshot_expired",
                  "Reading snapshot expired and speaker data changed since the first page");
    // With the first names back, a rebuild fits the cursor again; the later steps depend on it.
    speakers(meetingA, original);

    // An interval from 0 covers the same segments as no interval, but it is a different query and
    // the cursor is refused.
    expectFailure([&] { next(R"(, "from_seconds": 0)"); }, "invalid_cursor",
                  "Cursor does not belong to this meeting, format and interval");
    expectFailure([&] { text(meetingB, R"(, "cursor": ")" + cursor + R"(")"); }, "invalid_cursor",
                  "Cursor does not belong to this meeting, format and interval");
    // The last valid offset is total_chars - 1. An offset equal to the total has nothing left to
    // show and is refused instead of giving an empty page.
    TranscriptCursor end = *TranscriptCursor::decode(cursor);
    end.offset = *first["total_chars"].int64();
    expectFailure([&] { text(meetingA, R"(, "cursor": ")" + end.encoded() + R"(")"); }, "invalid_cursor",
                  "Cursor is past the end of the transcript");

    // A new accepted transcript ends the reading and drops its snapshot.
    ASSERT_EQ(next()["offset"], first["chars"]);
    // Makes sure a snapshot is cached beforehand; otherwise the count of 0 at the end would prove
    // nothing.
    ASSERT_EQ(service->snapshots().count(), 1u);
    writeTranscript(meetingA, 2, {segment("me", 0, 1, "new")});
    expectFailure([&] { next(); }, "transcript_changed", "Transcript text changed since the first page");
    EXPECT_EQ(service->snapshots().count(), 0u);
}

TEST_F(LongTranscript, ConcurrentReadingsShareTheCache) {
    std::string expected;
    readAll(expected, R"(, "max_chars": 20000)");
    std::vector<std::thread> threads;
    std::vector<std::string> texts(4);
    // The vector has its full size before the first thread starts, so the captured references stay
    // valid, and each thread writes only its own string.
    for (std::string& whole : texts) {
        threads.emplace_back([this, &whole] { readAll(whole, R"(, "max_chars": 20000)"); });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& whole : texts) EXPECT_EQ(whole, expected);
    // Each reading that starts from a first page has its own snapshot: one from the reading above
    // and four from the threads.
    EXPECT_EQ(service->snapshots().count(), 5u);
}

// Reads every text page of meeting A with the largest budget; returns the pages' texts.
std::vector<std::string> textPages(AgentService& service, const std::string& id) {
    std::vector<std::string> pages;
    std::string cursor;
    do {
        // An empty cursor stands both for "no page read yet" and for "no page left", hence the
        // loop that tests it at the end. The argument is left out on the first call.
        JSONObject arguments{{"meeting_id", id}, {"format", "text"}, {"max_chars", 250000}};
        if (!cursor.empty()) arguments.set("cursor", cursor);
        const AgentJSON page = service.call("qivo_get_transcript", AgentJSON(std::move(arguments)), {});
        pages.push_back(*page["text"].string());
        cursor = page["next_cursor"].isNull() ? "" : *page["next_cursor"].string();
    } while (!cursor.empty());
    return pages;
}

TEST_F(TranscriptTools, OfDuplicateKeysTheLastCounts) {
    library.storeTranscript(meetingA, 2, R"({"schemaVersion": 1, "segments": [
        {"text": "a", "startTime": 50, "isGap": true, "speaker": "remote.2", "lane": "me", "text": "b",
         "startTime": 0, "endTime": 1, "isGap": false, "speaker": "remote.1", "lane": "others", "gapCause": 1},
        {"speaker": "nearby", "speaker": "remote.1", "startTime": 1, "endTime": 3, "text": "c"}]})");
    // With the last values the segments are Ann's at 0–1 and 1–3 s, so they join into one line.
    // The line ends at 3 although the interval ends at 2: an interval selects whole segments and
    // does not trim them.
    EXPECT_EQ(text(meetingA, R"(, "to_seconds": 2)")["text"], AgentJSON("[00:00–00:03] Ann: b c"));
    const AgentJSON rows = call(R"({"meeting_id": ")" + meetingA + R"(", "from_seconds": 2})");
    // Only the second segment reaches 2 s; the first one's last endTime is 1.
    EXPECT_EQ(rows["total"], AgentJSON(1));
    EXPECT_EQ((*rows["items"].array())[0]["text"], AgentJSON("c"));
}

TEST_F(TranscriptTools, HostileTextsArePagedAtClusterBoundaries) {
    // One 5 MB segment of flags, ZWJ families, combining marks and words, escaped and raw.
    std::string body;
    // The limit applies to the JSON source. A round is 80 bytes there and 24 scalars once decoded,
    // so 65,536 rounds give about 1.57 million scalars, or seven pages of at most 250,000.
    while (body.size() < (5u << 20)) {
        body +=
            "\\ud83c\\uddfa\\ud83c\\udde6\U0001F1E9\U0001F1EA\U0001F468\u200D\U0001F469\u200D\U0001F467"
            "e\u0301\u0302\u0303 \u0915\u094D\u0937 слово\u00A0";
    }
    library.storeTranscript(
        meetingA, 2, R"({"schemaVersion": 1, "segments": [{"speaker": "me", "text": ")" + body + R"("}]})");
    const std::vector<std::string> pages = textPages(*service, meetingA);
    ASSERT_GT(pages.size(), 5u);
    std::string whole;
    std::vector<std::size_t> cuts;
    // The whole segment is one line longer than any budget, so pages have to be cut inside it. The
    // cuts are kept as byte offsets into the joined text, because whether a place is a cluster
    // boundary depends on what stands on both sides.
    for (const std::string& page : pages) {
        whole += page;
        cuts.push_back(whole.size());
    }
    unicode::GraphemeBreaks breaks(whole);
    for (const std::size_t cut : cuts) EXPECT_TRUE(breaks.isBoundary(cut)) << cut;

    // A lone surrogate is no text: the document is unreadable, as any malformed JSON.
    library.storeTranscript(meetingA, 3, R"({"schemaVersion": 1, "segments": [{"text": "a\ud800b"}]})");
    // A document that cannot be parsed surfaces as the parser's own exception, not as a failure
    // with a code.
    EXPECT_THROW(text(meetingA), JSONParseError);
}

TEST_F(TranscriptTools, AHundredThousandSegments) {
    std::string document = R"({"schemaVersion": 1, "segments": [)";
    // Every third entry is speech one second long; between them stand a gap without times and an
    // empty array, which is not an object.
    for (int i = 0; i < 100000; ++i) {
        if (i > 0) document += ',';
        document += i % 3 == 0 ? R"({"speaker":"others","startTime":)" + std::to_string(i) +
                                     R"(,"endTime":)" + std::to_string(i + 1) + R"(,"text":"x"})"
                    : i % 3 == 1 ? std::string(R"({"isGap":true,"lane":"me"})")
                                 : std::string("[]");
    }
    document += "]}";
    library.storeTranscript(meetingA, 2, document);
    std::string whole;
    for (const std::string& page : textPages(*service, meetingA)) whole += page;
    // This is the count for one line per entry, gaps and arrays included: 100,000 lines have
    // 99,999 newlines between them.
    EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 99999);
    EXPECT_EQ(whole.substr(whole.rfind('\n') + 1), "[27:46:39–27:46:40] Другие участники: x");
    const AgentJSON rows =
        call(R"({"meeting_id": ")" + meetingA + R"(", "limit": 100, "from_seconds": 99990})");
    // The rows start at 99,990, 99,993, 99,996 and 99,999 s. Entries without times match no
    // interval, so they are left out here although the full text has lines for them.
    EXPECT_EQ(rows["total"], AgentJSON(4))
        << "three speakers from 99,990 s on, and no gap or array with a time";
}

// The cursor carries the fingerprint of what the pages show: the canonical text of the participants,
// the speaker revision and the whole text, escapes included, however long the text.
TEST_F(TranscriptTools, TheCursorFingerprintsTheWholeText) {
    JSONArray segments;
    for (int i = 0; i < 400; ++i) {
        // Quotes, backslashes and the tab need escapes in JSON, and the Cyrillic letter takes
        // several bytes, so a fingerprint over differently escaped text would not match.
        const std::string text =
            "line \"" + std::to_string(i) + "\" \\ tab\t ё " + std::string(500, 'a' + i % 26);
        segments.push_back(segment(i % 2 == 0 ? "remote.1" : "me", i * 10.0, i * 10.0 + 1, text));
    }
    writeTranscript(meetingA, 2, segments);
    AgentJSON page = text(meetingA);
    const std::string cursor = *page["next_cursor"].string();
    std::string whole;
    for (;;) {
        whole += *page["text"].string();
        if (page["next_cursor"].isNull()) break;
        page = text(meetingA, R"(, "cursor": ")" + *page["next_cursor"].string() + "\"");
    }
    ASSERT_GT(whole.size(), 200000u);
    // The participants and speaker revision come from the last page read, so the comparison also
    // needs them to agree with what the first page's cursor was made from.
    const std::string expected = AgentJSON::object({{"participants", page["participants"]},
                                                    {"speaker_revision", page["speaker_revision"]},
                                                    {"text", whole}})
                                     .revision();
    // Picks the third field after the "t1." prefix: in t1.A.B.C.D.0 the search from position 3
    // finds the dot after A, the next one finds the dot after B, and C follows. The field holds
    // the first 16 characters of the revision.
    EXPECT_EQ(cursor.substr(cursor.find('.', cursor.find('.', 3) + 1) + 1, 16), expected.substr(0, 16));
}

}  // namespace
}  // namespace qivo
