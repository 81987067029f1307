// qivo_search over libraries laid out by the fixture builder: the refusals in their order, the hit
// rows of each source, kinds and modules, unreadable documents, and the parallel scan against a
// one-thread scan and against the library's own tree readers.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "fixtures/AllocationPeak.h"
#include "fixtures/ExpectFailure.h"
#include "fixtures/Identifiers.h"
#include "fixtures/JSON.h"
#include "fixtures/LibraryBuilder.h"
#include "json/AgentJSON.h"
#include "json/AgentPage.h"
#include "platform/Clock.h"
#include "platform/SearchFold.h"
#include "platform/WorkerPool.h"
#include "service/AgentService.h"
#include "service/Search.h"
#include "transcript/AgentParticipants.h"
#include "transcript/TranscriptSnapshotCache.h"

namespace qivo {
namespace {

namespace fs = std::filesystem;
using test::expectFailure;
using test::LibraryBuilder;

constexpr const char* projectP = test::projectA;
using test::meetingA;
// The letters in this id matter: KindsModulesAndScopes passes it in lower case as meeting_id and
// still expects this meeting.
constexpr const char* meetingB = "1A2B3C4D-0000-4000-8000-000000000002";

using test::json;

// Gives generated meetings their ids. RefusalsInTheirOrder also uses it for number 9, which it
// does not add to its library, to get a well-formed id that names no meeting.
std::string meetingID(unsigned n) {
    return test::numberedUUID(n);
}

// The reference side of the comparison with manyPool. The static is built on first use and then
// shared by the tests in the process, so no test may leave it in a changed state.
platform::WorkerPool& onePool() {
    static platform::WorkerPool pool(0);
    return pool;
}
platform::WorkerPool& manyPool() {
    static platform::WorkerPool pool(5);
    return pool;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own builder
// and lays out its own library.
class Search : public ::testing::Test {
  protected:
    // Takes the library from the builder again on each call, so a test may rewrite files between
    // two runs. The default pool is manyPool, so tests that say nothing about threads also go
    // through the parallel scan.
    AgentJSON run(const AgentJSON& arguments, MCPModuleAccess modules = {},
                  platform::WorkerPool& pool = manyPool()) {
        return search(builder.library(), arguments, modules, {}, pool);
    }
    // Every page, followed through the cursors.
    JSONArray allHits(const AgentJSON& arguments, platform::WorkerPool& pool) {
        JSONArray hits;
        AgentJSON page = run(arguments, {}, pool);
        for (;;) {
            for (const AgentJSON& item : *page["items"].array()) hits.push_back(item);
            if (page["next_cursor"].isNull()) return hits;
            JSONObject next = *arguments.object();
            next.set("cursor", page["next_cursor"]);
            page = run(AgentJSON(next), {}, pool);
        }
    }
    // Reduces a page to strings such as "task T1", so that a test can compare the order and the
    // source of the hits in one step.
    static std::vector<std::string> kinds(const AgentJSON& page) {
        std::vector<std::string> out;
        for (const AgentJSON& item : *page["items"].array())
            out.push_back(*item["kind"].string() + " " + *item["id"].string());
        return out;
    }

    LibraryBuilder builder;
};

// Several cases break more than one rule, and the message shows which check comes first. With
// meeting_id, before and after all set to "x", the answer is about combining with after, so that
// check precedes the one for a valid UUID.
TEST_F(Search, RefusalsInTheirOrder) {
    builder.addMeeting({.id = meetingA});
    // Exactly the longest query allowed. With one more x it is 501 characters and refused; alone
    // it is accepted further down.
    const std::string long500(500, 'x');
    // Length is not a count of bytes or code points: " a " has three characters but only one once
    // trimmed, and two combining accents without a base letter also fall short of two. An empty
    // query gets the message for a missing one instead.
    const struct {
        std::string arguments;
        const char* code;
        const char* message;
    } cases[] = {
        {R"({"query":" a "})", "invalid_arguments", "query must contain 2...500 characters"},
        {R"({"query":"\u0301\u0301"})", "invalid_arguments", "query must contain 2...500 characters"},
        {R"({"query":")" + long500 + R"(x"})", "invalid_arguments", "query must contain 2...500 characters"},
        {R"({"query":""})", "invalid_arguments", "Required string: query"},
        {R"({"query":"ab","kind":"everything"})", "invalid_arguments", "Unknown search kind"},
        {R"({"query":"ab","kind":"tasks","meeting_id":")" + std::string(meetingA) + R"(","after":"x"})",
         "invalid_arguments", "kind=tasks cannot be combined with meeting_id"},
        {R"({"query":"ab","meeting_id":"x","before":"x","after":"x"})", "invalid_arguments",
         "meeting_id cannot be combined with after"},
        {R"({"query":"ab","meeting_id":"x","participant":"x"})", "invalid_arguments",
         "meeting_id cannot be combined with participant"},
        {R"({"query":"ab","meeting_id":"x"})", "invalid_arguments", "Invalid UUID: meeting_id"},
        {R"({"query":"ab","meeting_id":")" + meetingID(9) + R"("})", "not_found",
         "Meeting unavailable in this connection"},
        {R"({"query":"ab","limit":0})", "invalid_arguments", "limit must be 1...100"},
        {R"({"query":"ab","cursor":"abc"})", "snapshot_changed",
         "Read a new first page; snapshot or query changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        expectFailure([&] { run(json(c.arguments)); }, c.code, c.message);
    }
    // The first flag switches meetings and the second tasks. Naming a meeting while meetings are
    // off is refused, whereas a search without meeting_id just finds nothing there, as the {false,
    // true} case of KindsModulesAndScopes shows.
    expectFailure(
        [&] {
            run(json(R"({"query":"ab","meeting_id":")" + std::string(meetingA) + R"("})"), {false, true});
        },
        "module_unavailable", "This module is disabled or absent from this Qivo build");
    // Valid arguments that match nothing give an empty page and no refusal, even though the one
    // meeting has no transcript or summary stored.
    EXPECT_EQ(run(json(R"({"query":"ab"})"))["total"], AgentJSON(0));
    EXPECT_EQ(run(json(R"({"query":")" + long500 + R"("})"))["search_mode"], AgentJSON("full_scan"));
    // A null project_id beside meeting_id is accepted and does not narrow the search.
    EXPECT_EQ(run(json(R"({"query":"ab","meeting_id":")" + std::string(meetingA) +
                       R"(","project_id":null})"))["total"],
              AgentJSON(0));
}

// Two meetings and two tasks around the name Müller, spelled with and without the umlaut and in
// both cases. The query muller gives seven hits: five from meetingA, one from meetingB and one
// task. The expected counts in the tests below rest on this layout, so a change here shifts them.
class SearchLibrary : public Search {
  protected:
    SearchLibrary() {
        builder.addMeeting({.id = meetingA,
                            .title = "Herr Müller",
                            .createdAt = "2024-05-02T10:00:00Z",
                            .projectID = projectP});
        // Created a day before meetingA, so it comes second in library order. It gets neither a
        // transcript nor a summary, which is why a search that covers it lists both as
        // unavailable.
        builder.addMeeting({.id = meetingB, .title = "MÜLLER", .createdAt = "2024-05-01T10:00:00Z"});
        // Title and details are searched as one text with a line break between them. "Muller\nler"
        // therefore matches across the border, while "Mullerler" does not.
        builder.updateEntry(meetingB, [](JSONObject& e) { e.set("details", "ler and more"); });
        // 500 + 6 + 494 makes 1000 characters with the match at offset 500, so there is more text
        // on both sides than a snippet takes and both ends get cut.
        std::string segment1000(500, 'x');
        segment1000 += "Muller";
        segment1000 += std::string(494, 'y');
        // Three of the five segments are hits for muller: the first, the fourth and the gap. The
        // second contains the word too but is left out because its speaker is nearby. The fourth
        // has a lane and no speaker, and the third matches only the query "nothing".
        builder.storeTranscript(meetingA, 2,
                                R"({"schemaVersion":1,"segments":[
            {"startTime":1.5,"endTime":3,"speaker":"remote.1","text":"Hallo Herr Muller","words":[{"w":"x"}]},
            {"startTime":4,"endTime":5,"speaker":"nearby","text":"muller nearby"},
            {"startTime":6,"speaker":"me","text":"nothing here"},
            {"startTime":7,"endTime":8,"lane":"me","text":"MÜLLER again"},
            {"startTime":9,"endTime":10,"speaker":"remote.2","isGap":true,"text":")" +
                                    segment1000 + R"("}]})");
        builder.sidecar(meetingA, "speakers.json",
                        R"({"speakers":{"remote.1":{"name":"Ann","revision":2}}})");
        // Only the last generation is searched. The first holds the word "nothing", which must not
        // turn up as a summary hit.
        builder.sidecar(meetingA, "summary.json", R"({"schemaVersion":1,"generations":[
            {"id":"g1","editedText":"nothing"},
            {"id":"g2","sections":[{"title":"Müller","items":[{"text":"done"}]}]}]})");
        // Both tasks belong to meetingA's project, but only T1 has the name, and only in its
        // notes.
        builder.tasks(json(R"({"version":1,"projects":[{"id":")" + std::string(projectP) + R"("}],"tasks":[
            {"id":"T1","projectID":")" +
                           std::string(projectP) + R"(","title":"Call","notes":"Frau Müller","orderKey":"a"},
            {"id":"T2","projectID":")" +
                           std::string(projectP) + R"(","title":"Other","orderKey":"b"}]})"));
    }
};

// The spaces and the line break around the query are trimmed before matching. A meeting's own row
// comes first, then its transcript segments in document order, then its summary; tasks follow
// after the last meeting.
TEST_F(SearchLibrary, HitsInLibraryOrderWithTheirColumns) {
    const AgentJSON page = run(json(R"({"query":"  Muller\n"})"));
    EXPECT_EQ(kinds(page),
              (std::vector<std::string>{
                  "meeting " + std::string(meetingA), "transcript " + std::string(meetingA),
                  "transcript " + std::string(meetingA), "transcript " + std::string(meetingA),
                  "summary " + std::string(meetingA), "meeting " + std::string(meetingB), "task T1"}));
    const JSONArray& items = *page["items"].array();
    // Taken from the answer itself, so the comparison below does not prove its value; only its
    // length of 64 characters is checked here. ParallelScanIsTheOneThreadScan compares it with
    // what the library reports.
    const std::string transcriptRevision = *items[1]["document_revision"].string();
    EXPECT_EQ(transcriptRevision.size(), 64u);
    // A meeting row carries null for the speaker and time columns and an empty document_revision.
    // Its snippet ends in the line break that joins title and details, even though this meeting
    // has no details.
    EXPECT_EQ(items[0],
              json(R"({"source_id":"local","kind":"meeting","id":")" + std::string(meetingA) +
                   R"(","title":"Herr Müller","project_id":")" + projectP +
                   R"(","snippet":"Herr Müller\n","speaker_name":null,"participant_id":null,)"
                   R"("start_seconds":null,"end_seconds":null,"speaker":null,"document_revision":""})"));
    EXPECT_EQ(items[1],
              json(R"({"source_id":"local","kind":"transcript","id":")" + std::string(meetingA) +
                   R"(","title":"Herr Müller","project_id":")" + projectP +
                   R"(","snippet":"Hallo Herr Muller","speaker_name":"Ann","participant_id":"remote.1",)"
                   R"("start_seconds":1.5,"end_seconds":3,"speaker":"remote.1","document_revision":")" +
                   transcriptRevision + "\"}"));
    // The segment names no speaker, so the lane "me" supplies it, and that speaker is shown as
    // "Я".
    EXPECT_EQ(items[2]["speaker_name"], AgentJSON("Я"));
    EXPECT_EQ(items[2]["speaker"], AgentJSON("me"));
    EXPECT_EQ(items[2]["start_seconds"], AgentJSON(7));
    // A gap: no participant; the snippet runs from 150 characters before the match to 350 after it.
    EXPECT_EQ(items[3]["participant_id"], AgentJSON());
    EXPECT_EQ(items[3]["speaker_name"], AgentJSON());
    EXPECT_EQ(items[3]["speaker"], AgentJSON("remote.2"));
    // 150 characters before, the 6 of the match and 350 after it, 506 in all.
    EXPECT_EQ(*items[3]["snippet"].string(), std::string(150, 'x') + "Muller" + std::string(350, 'y'));
    EXPECT_EQ(items[4]["snippet"], AgentJSON("Müller\ndone"));
    // The revision is that of the one generation searched, not of the whole summary file, so here
    // it is computed from the g2 object alone.
    EXPECT_EQ(
        items[4]["document_revision"],
        AgentJSON(
            json(R"({"id":"g2","sections":[{"title":"Müller","items":[{"text":"done"}]}]})").revision()));
    EXPECT_EQ(items[5]["snippet"], AgentJSON("MÜLLER\nler and more"));
    EXPECT_EQ(items[6]["snippet"], AgentJSON("Call\nFrau Müller"));
    EXPECT_EQ(items[6]["document_revision"].string()->size(), 64u);
    // The list keeps library order, with a meeting's transcript before its summary.
    EXPECT_EQ(page["unavailable_documents"],
              json(R"([{"id":")" + std::string(meetingB) + R"(","kind":"transcript"},{"id":")" + meetingB +
                   R"(","kind":"summary"}])"));
    EXPECT_EQ(page["search_mode"], AgentJSON("full_scan"));
    // The page is the one the paging rules give of these rows.
    EXPECT_EQ(page["snapshot_revision"],
              AgentPage::result(items, json(R"({"query":"  Muller\n"})"), "search")["snapshot_revision"]);
}

// The meetings kind covers transcripts and summaries as well: 1 + 3 + 1 hits from meetingA and 1
// from meetingB make 6. With project_id or after, meetingB drops out together with its two
// unavailable documents, and T1 brings meetingA's 5 hits to 6. So a date limit on meetings does
// not remove tasks. With kind tasks no meeting document is read, so none is reported.
TEST_F(SearchLibrary, KindsModulesAndScopes) {
    const struct {
        const char* arguments;
        MCPModuleAccess modules;
        std::size_t hits;
        std::size_t unavailable;
    } cases[] = {
        {R"({"query":"muller","kind":"meetings"})", {}, 6, 2},
        {R"({"query":"muller","kind":"transcript"})", {}, 3, 1},
        {R"({"query":"muller","kind":"summary"})", {}, 1, 1},
        {R"({"query":"muller","kind":"tasks"})", {}, 1, 0},
        {R"({"query":"muller","kind":"tasks"})", {true, false}, 0, 0},
        {R"({"query":"muller"})", {false, true}, 1, 0},
        {R"({"query":"muller","project_id":"5b0c2f4e-8a61-4d2b-9e53-1c7a3d9f0b11"})", {}, 6, 0},
        {R"({"query":"muller","after":"2024-05-01T12:00:00Z"})", {}, 6, 0},
        {R"({"query":"muller","meeting_id":"1a2b3c4d-0000-4000-8000-000000000002"})", {}, 1, 2},
        {R"({"query":"nothing"})", {}, 1, 2},  // the first generation's text is not searched
        {R"({"query":"Muller\nler"})", {}, 1, 2},
        {R"({"query":"Mullerler"})", {}, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const AgentJSON page = run(json(c.arguments), c.modules);
        EXPECT_EQ(page["total"], AgentJSON(c.hits));
        EXPECT_EQ(page["unavailable_documents"].array()->size(), c.unavailable);
    }
}

// In the second document the matching text comes before the broken words array, and in the third
// the JSON is sound but its schemaVersion is 2. A hit met early must therefore not be given out
// until the whole document has been accepted.
TEST_F(SearchLibrary, UnreadableTranscriptsAreListedAndSkipped) {
    const fs::path file = builder.support() / "Library" / meetingA / "transcript.json";
    const std::string unavailableA = R"({"id":")" + std::string(meetingA) + R"(","kind":"transcript"})";
    for (const char* bytes : {R"({"schemaVersion":1,"segments":[{"text":"Muller"})",
                              R"({"schemaVersion":1,"segments":[{"text":"Muller","words":[1 2]}]})",
                              R"({"schemaVersion":2,"segments":[{"text":"Muller"}]})", "not JSON"}) {
        SCOPED_TRACE(bytes);
        builder.supportFile("Library/" + std::string(meetingA) + "/transcript.json", bytes);
        const AgentJSON page = run(json(R"({"query":"muller","kind":"transcript"})"));
        EXPECT_EQ(page["total"], AgentJSON(0));
        // Only the first entry is looked at, because meetingB's missing transcript follows it in
        // the same list.
        EXPECT_EQ(page["unavailable_documents"].array()->front(), json(unavailableA));
    }
    // mkfifo fails when the path exists, so the regular file has to go first.
    fs::remove(file);
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
    // search has to report the document as unavailable without waiting; otherwise this test would
    // hang rather than fail.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(
        run(json(R"({"query":"muller","kind":"transcript"})"))["unavailable_documents"].array()->front(),
        json(unavailableA));
}

TEST_F(SearchLibrary, ThroughTheServiceAndCancelled) {
    AgentService service(builder.library());
    EXPECT_EQ(service.call("qivo_search", json(R"({"query":"muller"})"), {})["total"], AgentJSON(7));
    std::stop_source stop;
    // The stop is requested before the search begins, so the call must end in CancelledError and
    // not return a page.
    stop.request_stop();
    EXPECT_THROW(search(builder.library(), json(R"({"query":"muller"})"), {}, stop.get_token(), manyPool()),
                 platform::CancelledError);
}

// A generated library with planted words: the parallel scan gives the one-thread scan's pages, and
// both give what the library's own tree readers give, segment by segment.
TEST_F(Search, ParallelScanIsTheOneThreadScan) {
    // With a fixed seed the generator gives the same numbers on each run, so a failure can be
    // repeated. Adding or removing a call to random() changes everything generated after it.
    std::mt19937 random(7);
    const char* const words[] = {"встреча", "проект", "Ёлка", "sprint", "Müller", "déjà", "roadmap", "итог"};
    const std::string planted = "Планета";
    for (unsigned m = 1; m <= 40; ++m) {
        const std::string id = meetingID(m);
        char created[32];
        // The days run from 1 to 5, so eight meetings share each creation time and the order among
        // equals has to come out the same in both scans.
        std::snprintf(created, sizeof created, "2024-05-%02uT10:00:00Z", 1 + m % 5);
        // Meetings 7, 14, 21, 28 and 35 carry the word in their title and give a hit there,
        // whatever their transcripts hold.
        builder.addMeeting(
            {.id = id, .title = m % 7 == 0 ? "планета " + id : "Meeting " + id, .createdAt = created});
        JSONArray segments;
        // Zero is possible, so some transcripts may have an empty segment list.
        const unsigned count = random() % 30;
        for (unsigned s = 0; s < count; ++s) {
            std::string text;
            // The limit is drawn again before each word, so a text has at least 3 words and at
            // most 14.
            for (unsigned w = 0; w < 3 + random() % 12; ++w) text += std::string(words[random() % 8]) + " ";
            // About a quarter of the segments get an extra word. One of the two forms is the
            // planted word in capitals; the other ends in a different letter and is a near miss.
            if (random() % 4 == 0) text += random() % 2 ? "ПЛАНЕТА" : "плането";
            const char* speakers[] = {"remote.1", "remote.2", "me", "nearby", "group"};
            // The text is repeated inside words, where a match must not count: the expected rows
            // below look only at the segment's own text.
            segments.push_back(
                AgentJSON::object({{"startTime", s * 2.5},
                                   {"endTime", s * 2.5 + 2},
                                   {"speaker", speakers[random() % 5]},
                                   {"text", text},
                                   {"words", AgentJSON::array({AgentJSON::object({{"w", text}})})}}));
        }
        std::string document = AgentJSON::object({{"schemaVersion", 1}, {"segments", segments}}).text();
        // Hits in escaped texts, and in documents with an integer beyond 64 bits that only the
        // tree reader reads.
        for (std::size_t at = 0; m % 4 == 0 && (at = document.find("ПЛАНЕТА", at)) != std::string::npos;)
            document.replace(at, std::string_view("П").size(), "\\u041f");
        if (const std::size_t at = document.find("\"words\":"); m % 5 == 0 && at != std::string::npos)
            document.insert(at, "\"big\":123456789012345678901234567890,");
        if (m % 11 == 0) document.insert(document.size() / 2, "]");  // damaged: unavailable
        builder.storeTranscript(id, 1, document);
        // Two participants share the name Ann, so participant_id is what tells their rows apart.
        if (m % 3 == 0) {
            builder.sidecar(id, "speakers.json",
                            R"({"speakers":{"remote.1":{"name":"Ann"},"remote.2":{"name":"Ann"}}})");
        }
    }
    // With more than 30 hits and 7 to a page, allHits has to follow cursors over at least five
    // pages.
    const AgentJSON arguments = json(R"({"query":"планета","limit":7})");
    const JSONArray serial = allHits(arguments, onePool());
    const JSONArray parallel = allHits(arguments, manyPool());
    ASSERT_GT(serial.size(), 30u);
    // Compared as text, so a difference in how a value is written would show as well.
    EXPECT_EQ(AgentJSON(parallel).text(), AgentJSON(serial).text());
    // The first pages are compared whole, which brings in the total, the snapshot revision and the
    // list of unavailable documents.
    EXPECT_EQ(run(arguments, {}, onePool()), run(arguments, {}, manyPool()));

    // The same hits from the tree readers, one meeting after the other.
    const LocalLibrary library = builder.library();
    const unicode::SearchNeedle needle(planted);
    unicode::SearchScratch scratch;
    JSONArray expected;
    JSONArray unavailable;
    // Rebuilds the expected hits in the order the search must keep: for each meeting the title,
    // then its segments. Unavailable documents are collected in the same pass, so their order is
    // checked too.
    for (const AgentJSON& meeting : library.meetings()) {
        const std::string title = *meeting["title"].string() + "\n";
        if (auto match = needle.find(title, scratch)) {
            expected.push_back(AgentJSON::object({{"kind", "meeting"}, {"snippet", title}}));
        }
        // Stays null when the reader throws, which skips the segments but still lets the summary
        // be noted below.
        AgentJSON transcript;
        try {
            transcript = library.transcript(meeting);
        } catch (const std::exception&) {
            unavailable.push_back(AgentJSON::object({{"id", meeting["id"]}, {"kind", "transcript"}}));
        }
        if (!transcript.isNull()) {
            for (const AgentJSON& segment : *transcript["document"]["segments"].array()) {
                // Skipped before matching, as the search does; the speaker "group" is not treated
                // this way.
                if (segment["speaker"] == AgentJSON("nearby")) continue;
                const std::string& text = *segment["text"].string();
                const auto match = needle.find(text, scratch);
                if (!match) continue;
                const AgentJSON resolved =
                    AgentParticipants::resolve(segment, library.speakerDirectory(meeting));
                expected.push_back(AgentJSON::object(
                    {{"kind", "transcript"},
                     {"snippet", std::string(unicode::snippetAround(text, *match, 150, 350))},
                     {"speaker_name", resolved["speaker_name"]},
                     {"participant_id", resolved["participant_id"]},
                     {"start_seconds", segment["startTime"]},
                     {"document_revision", transcript["revision"]}}));
            }
        }
        // The generator stores no summary, so each meeting lists one as unavailable, after its
        // transcript if that could not be read.
        unavailable.push_back(AgentJSON::object({{"id", meeting["id"]}, {"kind", "summary"}}));
    }
    // Must stop the test on a mismatch, because the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(serial.size(), expected.size());
    for (std::size_t i = 0; i < serial.size(); ++i) {
        // Only the columns given in the expected row are compared.
        // RowsAreTheCanonicalTextOfTheirValues covers the full set for transcript rows.
        for (const auto& [key, value] : *expected[i].object())
            EXPECT_EQ(serial[i][key], value) << i << " " << key;
    }
    EXPECT_EQ(run(arguments, {}, manyPool())["unavailable_documents"], AgentJSON(unavailable));
}

// Rows are written as text, not built: each one is the canonical text of the row the tree readers
// give, for segments of every shape a hit copies (times of any kind or missing, speakers resolved
// from a key, a lane or nothing, names and titles to escape, snippets cut by clusters or whole).
TEST_F(Search, RowsAreTheCanonicalTextOfTheirValues) {
    builder.addMeeting({.id = meetingA, .title = "Title \"quoted\" \\ / \u0001 é"});
    const std::string cyrillic(400, 'x');
    // Holds 160 two-byte letters, so counting bytes and counting characters give different cuts.
    std::string far;
    for (int i = 0; i < 160; ++i) far += "ж";
    JSONArray segments;
    // Numbers in several spellings, then values that are no times at all. 12345678901234567 is
    // above 2^53, so passing it through a double could change its digits.
    const AgentJSON times[] = {
        json("1.25"), json("-0"), json("1e2"),  json("0.10"), json(R"("7")"),
        json("[1]"),  json("{}"), json("null"), json("true"), json("12345678901234567")};
    for (std::size_t i = 0; i < std::size(times); ++i) {
        JSONObject segment;
        segment.set("text", "plan " + std::to_string(i));
        segment.set("startTime", times[i]);
        // Even rows take their end time from the other end of the list: row 0 gets the large
        // integer, row 2 gets null. Odd rows have no endTime, which must still give the column a
        // value.
        if (i % 2 == 0) segment.set("endTime", times[std::size(times) - 1 - i]);
        // Rows 0, 6 and 9 speak as manual.1 and row 3 as remote.7. Rows 1, 4 and 7 have only a
        // lane, and rows 2, 5 and 8 have neither.
        if (i % 3 == 0) segment.set("speaker", i == 3 ? "remote.7" : "manual.1");
        if (i % 3 == 1) segment.set("lane", "me");
        if (i == 4) segment.set("isGap", true);
        // A string instead of a boolean, so this row and row 4 show whether the search and the
        // resolver read the gap mark alike.
        if (i == 5) segment.set("isGap", "yes");
        segment.set("words", JSONArray{AgentJSON::object({{"w", "plan"}})});
        segments.push_back(AgentJSON(segment));
    }
    // 400 characters on each side exceed both the 150 before and the 350 after, so the snippet is
    // cut at both ends.
    segments.push_back(AgentJSON::object({{"text", cyrillic + "plan" + cyrillic}, {"speaker", "manual.1"}}));
    // The accent joins the last letter before the match into one cluster, which leaves 160
    // clusters there and forces a cut. After the match come a line break and 160 letters, fewer
    // than 350, so that side stays whole.
    segments.push_back(AgentJSON::object({{"text", far + "\u0301plan\n" + far}, {"speaker", "remote.7"}}));
    builder.storeTranscript(meetingA, 1,
                            AgentJSON::object({{"schemaVersion", 1}, {"segments", segments}}).text());
    builder.sidecar(meetingA, "speakers.json",
                    R"({"speakers":{"manual.1":{"name":"Ann \"A\"\t\\"},"remote.7":{"name":"Bo"}}})");

    const LocalLibrary library = builder.library();
    const AgentJSON meeting = library.meetings().front();
    const AgentJSON transcript = library.transcript(meeting);
    const unicode::SearchNeedle needle("plan");
    unicode::SearchScratch scratch;
    JSONArray expected;
    for (const AgentJSON& segment : *transcript["document"]["segments"].array()) {
        const std::string& text = *segment["text"].string();
        const auto match = needle.find(text, scratch);
        // Each segment was given the word, so a miss means the fixture is wrong. Stopping here
        // also keeps *match from being read when empty.
        ASSERT_TRUE(match) << text;
        const AgentJSON resolved = AgentParticipants::resolve(segment, library.speakerDirectory(meeting));
        expected.push_back(
            AgentJSON::object({{"source_id", "local"},
                               {"kind", "transcript"},
                               {"id", meeting["id"]},
                               {"title", meeting["title"]},
                               {"project_id", meeting["projectID"]},
                               {"snippet", std::string(unicode::snippetAround(text, *match, 150, 350))},
                               {"speaker_name", resolved["speaker_name"]},
                               {"participant_id", resolved["participant_id"]},
                               {"start_seconds", segment["startTime"]},
                               {"end_seconds", segment["endTime"]},
                               {"speaker", resolved["speaker"]},
                               {"document_revision", transcript["revision"]}}));
    }
    // The ten rows of the loop and the two long ones fit on one page of 100, so items holds every
    // hit and no cursor is needed.
    const AgentJSON arguments = json(R"({"query":"plan","kind":"transcript","limit":100})");
    const AgentJSON page = run(arguments);
    ASSERT_EQ(page["items"].array()->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ((*page["items"].array())[i].text(), expected[i].text()) << i;
    // The identity hashes the rows' texts: equal only if every text is the canonical one.
    EXPECT_EQ(page["snapshot_revision"],
              AgentPage::result(expected, arguments, "search")["snapshot_revision"]);
}

// A registry above what the library keeps between calls is parsed once per search, not once per
// meeting: what a search allocates grows with the meetings, not with their square.
TEST_F(Search, RegistryAboveTheBudgetIsParsedOncePerSearch) {
    // Builds a library of its own with the given number of meetings and returns what a second
    // search over it allocates.
    const auto allocatedBy = [](unsigned meetings) {
        LibraryBuilder library;
        for (unsigned m = 1; m <= meetings; ++m) {
            const std::string id = meetingID(m);
            library.addMeeting({.id = id, .title = "Meeting " + id});
            library.storeTranscript(
                id, 1, R"({"schemaVersion":1,"segments":[{"text":"budget talk","speaker":"me"}]})");
            library.sidecar(id, "summary.json",
                            R"({"schemaVersion":1,"generations":[{"editedText":"budget"}]})");
        }
        // The last argument sets to zero what the library may keep between calls, so even this
        // small registry is above the budget.
        const LocalLibrary kept(library.support(), library.recordings(), {}, {}, 0);
        const AgentJSON arguments = json(R"({"query":"budget"})");
        // Two hits per meeting, one in the transcript and one in the summary; the titles don't
        // hold the word. This first search also gets one-time allocations out of the way before
        // counting starts.
        EXPECT_EQ(search(kept, arguments, {}, {}, manyPool())["total"], AgentJSON(2 * meetings));
        test::AllocationPeak counted;
        search(kept, arguments, {}, {}, manyPool());
        return counted.allocated();
    };
    const std::size_t few = allocatedBy(20);
    const std::size_t many = allocatedBy(80);
    // Four times the meetings should cost about four times the bytes, while parsing the registry
    // once per meeting would tend towards sixteen times. A factor of six lies between the two and
    // leaves room for fixed costs.
    EXPECT_LT(many, few * 6) << few << " bytes for 20 meetings, " << many << " for 80";
}

// A document is guarded by the registry read after it, which finds the first visible entry of the
// meeting's id, as a lookup does: a second entry with that id and another accepted revision is
// reported, with all of its documents, as unavailable.
TEST_F(Search, DocumentsAreGuardedByTheFirstEntryOfTheirID) {
    builder.addMeeting({.id = meetingA, .createdAt = "2024-05-02T10:00:00Z"});
    builder.storeTranscript(meetingA, 2, R"({"schemaVersion":1,"segments":[{"text":"budget"}]})");
    AgentJSON second = builder.entries().back();
    // The stored transcript has revision 2, so this entry accepts a different one than the first
    // entry of the same id.
    second.object()->set("acceptedRevision", 3);
    // The earlier date puts this entry after the first in library order, which makes the other one
    // the entry a lookup finds.
    second.object()->set("createdAt", "2024-05-01T10:00:00Z");
    second.object()->set("title", "Other");
    builder.addEntry(second);
    const AgentJSON page = run(json(R"({"query":"budget","kind":"transcript"})"));
    // The one hit comes from the first entry. The second adds no row, only the single unavailable
    // transcript, since the kind leaves summaries out.
    EXPECT_EQ(page["total"], AgentJSON(1));
    EXPECT_EQ(page["unavailable_documents"],
              json(std::string(R"([{"id":")") + meetingA + R"(","kind":"transcript"}])"));
}

// The rows of a frequent word are hashed and let go meeting by meeting: what a search holds at once
// is a small part of all its rows.
TEST_F(Search, FrequentWordRowsAreNotHeldTogether) {
    // The word stands at the start, so a snippet is its 6 characters plus 350 of the filler, and
    // each of the 2000 segments gives a row of some size.
    const std::string text = "budget " + std::string(1500, 'x');
    for (unsigned m = 1; m <= 200; ++m) {
        const std::string id = meetingID(m);
        builder.addMeeting({.id = id});
        JSONArray segments;
        for (int s = 0; s < 10; ++s)
            segments.push_back(AgentJSON::object({{"text", text}, {"speaker", "me"}}));
        builder.storeTranscript(id, 1,
                                AgentJSON::object({{"schemaVersion", 1}, {"segments", segments}}).text());
    }
    const AgentJSON arguments = json(R"({"query":"budget","kind":"transcript","limit":100})");
    std::size_t rowBytes = 0;
    // Adds up the text of the rows over all pages, which is the amount the peak is measured
    // against.
    for (const AgentJSON& hit : allHits(arguments, onePool())) rowBytes += hit.text().size();
    // 2000 hits of more than 500 bytes on average. Without this floor a search that lost hits
    // would shrink the bound and make the comparison below say little.
    ASSERT_GT(rowBytes, 2000u * 500);
    test::AllocationPeak counted;
    // With a limit of 1 the page itself holds a single row, so the peak shows what the scan keeps
    // while it still goes through all 2000 hits for the total and the snapshot revision.
    run(json(R"({"query":"budget","kind":"transcript","limit":1})"), {}, onePool());
    EXPECT_LT(counted.peak(), rowBytes) << "rows of all meetings: " << rowBytes << " bytes";
}

}  // namespace
}  // namespace qivo
