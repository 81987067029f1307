// The live journal read from disk: the committed part, paging with cursors bound to the journal and
// its bytes, damaged lines, and hostile files in the journal's place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/AllocationPeak.h"
#include "fixtures/ExpectFailure.h"
#include "fixtures/Identifiers.h"
#include "fixtures/LibraryBuilder.h"
#include "json/AgentFailure.h"
#include "json/Base64.h"
#include "live/LiveJournalReader.h"
#include "platform/Files.h"

namespace qivo {
namespace {

namespace fs = std::filesystem;
using test::expectFailure;
using test::LibraryBuilder;

const std::string session = test::meetingA;
const std::string otherSession = "2A3B4C5D-6E7F-4819-9A2B-3C4D5E6F7A8B";
// One message for every refused cursor, whichever check failed, so the cases below can't tell the
// checks apart by text; each has to break a single thing.
constexpr const char* expired = "Journal changed or cursor is invalid; request a new snapshot";
constexpr const char* unavailable = "Live transcript is disabled, not yet written, or unavailable";

// Comes without its line feed, because event ids hash the line alone. Callers that need an offset
// add 1 for the feed.
std::string line(int i) {
    return AgentJSON::object({{"text", "line " + std::to_string(i)},
                              {"startTime", i},
                              {"endTime", i + 1},
                              {"speaker", "remote.1"}})
        .text();
}

std::string lines(int from, int to) {
    std::string bytes;
    for (int i = from; i < to; ++i) bytes += line(i) + "\n";
    return bytes;
}

class LiveJournalReaderTest : public ::testing::Test {
  protected:
    // Only the first meeting belongs to a project. The default library is opened without a project
    // list and reaches both, which the test with another session's cursor needs.
    LiveJournalReaderTest() {
        builder.addMeeting({.id = session, .projectID = test::projectA});
        builder.addMeeting({.id = otherSession});
    }

    // Remembers the path, since append and the tests that rename, replace or chmod the file work
    // on it. Call this before append.
    fs::path journal(std::string_view bytes) {
        return path = builder.sidecar(session, "transcript.jsonl", bytes);
    }
    // In place, as the app appends: the file keeps its identity.
    void append(std::string_view bytes) {
        std::ofstream out(path, std::ios::app | std::ios::binary);
        out << bytes;
    }

    AgentJSON read(AgentJSON arguments, bool snapshot = false) const {
        if (arguments.object() == nullptr) arguments = AgentJSON(JSONObject{});
        // Filled in only when absent, so a test can pass another session or a malformed id.
        if (!arguments.object()->contains("session_id")) arguments.object()->set("session_id", session);
        // A new reader for each call: between two pages nothing is carried over but the cursor in
        // the arguments.
        return LiveJournalReader(library).read(arguments, snapshot);
    }
    AgentJSON after(const AgentJSON& page, AgentJSON extra = AgentJSON(JSONObject{})) const {
        extra.object()->set("after_cursor", page["next_cursor"]);
        return read(std::move(extra));
    }
    // A sequence is the line's zero-based position in the whole journal, not in the page, so a
    // second page of 50 starts at 50.
    static std::vector<std::int64_t> sequences(const AgentJSON& page) {
        std::vector<std::int64_t> result;
        for (const AgentJSON& event : *page["events"].array()) result.push_back(*event["sequence"].int64());
        return result;
    }
    // A cursor is Base64 around a JSON object, which lets the tests look inside it and build
    // altered ones.
    static AgentJSON decodedCursor(const AgentJSON& page) {
        return AgentJSON::decode(*base64Decode(*page["next_cursor"].string()));
    }
    // Replaces one key of a genuine cursor and leaves the others valid, so a refusal points to
    // that key.
    static std::string recoded(AgentJSON cursor, std::string key, AgentJSON value) {
        cursor.object()->set(std::move(key), std::move(value));
        return base64Encode(cursor.text());
    }

    LibraryBuilder builder;
    LocalLibrary library = builder.library();
    fs::path path;
};

TEST_F(LiveJournalReaderTest, ALineCountsOnceItsLineFeedIsWritten) {
    // The second line is complete JSON but has no line feed, so it must neither appear as an event
    // nor set has_more.
    journal(line(0) + "\n" + line(1));
    const AgentJSON first = read({});
    EXPECT_EQ(sequences(first), std::vector<std::int64_t>{0});
    EXPECT_EQ(first["has_more"], AgentJSON(false));

    append("\n");
    const AgentJSON second = after(first);
    ASSERT_EQ(sequences(second), std::vector<std::int64_t>{1});
    const AgentJSON& event = (*second["events"].array())[0];
    // The id is session, stream, sequence and the digest of the line without its line feed, joined
    // by colons.
    EXPECT_EQ(*event["event_id"].string(),
              session + ":" + *decodedCursor(second)["stream_id"].string() + ":1:" + hash(line(1)));
    EXPECT_EQ(event["segment"]["text"], AgentJSON("line 1"));
    EXPECT_TRUE(after(second)["events"].array()->empty());
}

TEST_F(LiveJournalReaderTest, ALineLongerThanAReadPieceIsOneEvent) {
    // Longer than two whole pieces, so the line can't fit in two and has to be put together from
    // at least three.
    const std::string text(platform::PieceReader::pieceSize * 2 + 7, 'x');
    const std::string longLine = AgentJSON::object({{"text", text}, {"startTime", 0}, {"endTime", 1}}).text();
    journal(line(0) + "\n" + longLine + "\n" + line(2) + "\n");
    const AgentJSON page = read({});
    ASSERT_EQ(sequences(page), (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ((*page["events"].array())[1]["segment"]["text"], AgentJSON(text));
    // The cursor after two lines lies behind the long one, so resuming also covers a prefix that
    // spans several pieces.
    EXPECT_EQ(sequences(after(read(AgentJSON::object({{"limit", 2}})))), std::vector<std::int64_t>{2});
}

TEST_F(LiveJournalReaderTest, AnEmptyJournalGivesTheStartingCursor) {
    // A journal that exists but has no lines yet still yields a cursor at offset 0, so a client
    // can start polling before the first line is committed.
    journal("");
    const AgentJSON page = read({});
    EXPECT_TRUE(page["events"].array()->empty());
    EXPECT_EQ(page["has_more"], AgentJSON(false));
    const AgentJSON cursor = decodedCursor(page);
    EXPECT_EQ(cursor["offset"], AgentJSON(0));
    EXPECT_EQ(cursor["prefix_hash"], AgentJSON(hash("")));
    EXPECT_EQ(cursor["session_id"], AgentJSON(session));
    EXPECT_EQ(cursor.object()->size(), 4U);
}

TEST_F(LiveJournalReaderTest, PagesThroughTheJournalWithItsCursors) {
    // With the default limit of 50, 120 lines split into 0 to 49, 50 to 99 and 100 to 119; only
    // the last page, with 20 events, reports nothing more.
    journal(lines(0, 120));
    const AgentJSON first = read({});
    EXPECT_EQ(sequences(first).size(), 50U);
    EXPECT_EQ(sequences(first).front(), 0);
    EXPECT_EQ(first["has_more"], AgentJSON(true));
    const AgentJSON second = after(first);
    EXPECT_EQ(sequences(second).front(), 50);
    EXPECT_EQ(sequences(second).back(), 99);
    EXPECT_EQ(second["has_more"], AgentJSON(true));
    const AgentJSON third = after(second);
    EXPECT_EQ(sequences(third).size(), 20U);
    EXPECT_EQ(sequences(third).back(), 119);
    EXPECT_EQ(third["has_more"], AgentJSON(false));
    // The offset counts bytes, not lines: after the last page it equals the journal's full length.
    EXPECT_EQ(decodedCursor(third)["offset"], AgentJSON(lines(0, 120).size()));

    EXPECT_EQ(sequences(read(AgentJSON::object({{"limit", 100}}))).size(), 100U);
    // A limit that is not a whole number falls back to the default of 50, whereas whole numbers
    // outside 1 to 100 are refused below.
    EXPECT_EQ(sequences(read(AgentJSON::object({{"limit", 2.5}}))).size(), 50U);
    for (const int limit : {0, 101, -1}) {
        SCOPED_TRACE(limit);
        expectFailure(
            [&] {
                read(AgentJSON::object({{"limit", limit}}));
            },
            "invalid_arguments", "limit must be 1...100");
    }
    // Snapshot mode starts at the beginning whatever cursor comes with it.
    AgentJSON withCursor = AgentJSON::object({{"after_cursor", second["next_cursor"]}});
    EXPECT_EQ(sequences(read(withCursor, true)).front(), 0);
    // A cursor that is not a string counts as no cursor and reading starts at 0. A malformed
    // string, in contrast, is refused as expired.
    EXPECT_EQ(sequences(read(AgentJSON::object({{"after_cursor", 7}}))).front(), 0);
}

TEST_F(LiveJournalReaderTest, TheResultHasItsNineKeysAndResolvedSpeakers) {
    builder.updateEntry(session, [](JSONObject& entry) {
        entry.set("state", "recording");
        entry.set("acceptedRevision", 4);
    });
    builder.sidecar(session, "speakers.json", R"({"speakers":{"remote.1":{"name":"Ann"}}})");
    // Three kinds of line: one with a speaker from the directory, a gap with empty text, and one
    // with "isGap" false that has a lane but no speaker.
    journal(line(0) + "\n" + R"({"text":"","startTime":1,"endTime":2,"isGap":true})" + "\n" +
            R"({"text":"x","startTime":2,"endTime":3,"isGap":false,"lane":"me"})" + "\n");
    const AgentJSON page = read({});

    std::vector<std::string> keys;
    for (const auto& [key, value] : *page.object()) keys.push_back(key);
    // The whole list is compared, so an added key or a changed order fails as well as a missing
    // key.
    EXPECT_EQ(keys, (std::vector<std::string>{"events", "final_revision", "has_more", "next_cursor",
                                              "quality", "registry_state", "session_id", "speaker_directory",
                                              "state_authoritative"}));
    EXPECT_EQ(page["quality"], AgentJSON("draft"));
    EXPECT_EQ(page["state_authoritative"], AgentJSON(false));
    EXPECT_EQ(page["registry_state"], AgentJSON("recording"));
    EXPECT_EQ(page["final_revision"], AgentJSON(4));
    EXPECT_EQ(page["speaker_directory"]["speakers"]["remote.1"]["name"], AgentJSON("Ann"));

    const JSONArray& events = *page["events"].array();
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[0].object()->size(), 7U);
    EXPECT_EQ(events[0]["type"], AgentJSON("segment_committed"));
    EXPECT_EQ(events[0]["meeting_id"], AgentJSON(session));
    EXPECT_EQ(events[0]["source_id"], AgentJSON("local"));
    EXPECT_EQ(events[0]["quality"], AgentJSON("draft"));
    EXPECT_EQ(events[0]["segment"]["speaker_name"], AgentJSON("Ann"));
    // "isGap" decides the type by its value, not its presence: true gives "gap", while false in
    // the next event leaves "segment_committed".
    EXPECT_EQ(events[1]["type"], AgentJSON("gap"));
    EXPECT_EQ(events[1]["segment"]["speaker_identity"], AgentJSON("gap"));
    EXPECT_EQ(events[2]["type"], AgentJSON("segment_committed"));
    // Without a speaker the lane "me" supplies the name.
    EXPECT_EQ(events[2]["segment"]["speaker_name"], AgentJSON("Я"));

    // With no accepted revision in the registry the field is null and does not keep the earlier 4.
    builder.updateEntry(session, [](JSONObject& entry) { entry.erase("acceptedRevision"); });
    EXPECT_TRUE(read({})["final_revision"].isNull());
}

TEST_F(LiveJournalReaderTest, CursorsBoundToAnotherJournalOrOtherBytesExpire) {
    journal(lines(0, 4));
    // The other session's journal has the same bytes, so the digest of the prefix would match
    // there; the cursor has to be refused for belonging to another journal.
    builder.sidecar(otherSession, "transcript.jsonl", lines(0, 4));
    const AgentJSON page = read(AgentJSON::object({{"limit", 2}}));
    const AgentJSON cursor = decodedCursor(page);
    const std::size_t offset = static_cast<std::size_t>(*cursor["offset"].int64());
    const std::string valid = *page["next_cursor"].string();

    const struct {
        const char* description;
        std::string cursor;
        std::string session;
    } cases[] = {
        {"another session's cursor", valid, otherSession},
        {"into the middle of a line", recoded(cursor, "offset", offset - 3), session},
        {"past the committed part", recoded(cursor, "offset", lines(0, 4).size() + 1), session},
        {"a negative offset", recoded(cursor, "offset", -1), session},
        {"a fractional offset", recoded(cursor, "offset", 0.5), session},
        {"an offset as text", recoded(cursor, "offset", std::to_string(offset)), session},
        {"another digest", recoded(cursor, "prefix_hash", hash("x")), session},
        {"another stream", recoded(cursor, "stream_id", hash("1:2:0:0")), session},
        {"the session in lower case", recoded(cursor, "session_id", "0f8fad5b-d9cb-469f-a165-70867728950e"),
         session},
        {"no stream", base64Encode(R"({"offset":0,"prefix_hash":"","session_id":")" + session + R"("})"),
         session},
        {"not Base64", "not a cursor!", session},
        {"Base64 without padding", valid.substr(0, valid.find('=')), session},
        {"Base64 of no JSON", base64Encode("{\"offset\":"), session},
        {"Base64 of an array", base64Encode("[1,2]"), session},
        {"empty", "", session},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        expectFailure(
            [&] {
                read(AgentJSON::object({{"session_id", c.session}, {"after_cursor", c.cursor}}));
            },
            "cursor_expired", expired);
    }
    // If the cursor had no "=", find would return npos and substr would leave it whole, so the
    // case without padding would be testing a valid cursor.
    if (valid.find('=') == std::string::npos) ADD_FAILURE() << "the cursor needs padding for its case";

    // Growth keeps the cursor; a changed byte before it does not.
    append(lines(4, 5));
    EXPECT_EQ(sequences(after(page)), (std::vector<std::int64_t>{2, 3, 4}));
    std::string changed = lines(0, 5);
    // Picks a letter that differs from whatever stands at byte 10, so the byte is sure to change.
    changed[10] = changed[10] == 'l' ? 'L' : 'l';
    {
        // Opening for both input and output does not truncate. File and length stay as they were,
        // so only the digest of the bytes before the cursor can reveal the change.
        std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(10);
        out.put(changed[10]);
    }
    expectFailure([&] { after(page); }, "cursor_expired", expired);
}

TEST_F(LiveJournalReaderTest, ARecreatedJournalWithTheSameBytesExpiresTheCursor) {
    journal(lines(0, 3));
    const AgentJSON page = read(AgentJSON::object({{"limit", 1}}));
    // The old file stays alive under another name, so its inode can not be handed to the new one.
    const fs::path kept = path.string() + ".old";
    fs::rename(path, kept);
    // Offset and prefix digest still fit the new file, so the refusal has to come from the file
    // being a different one.
    journal(lines(0, 3));
    expectFailure([&] { after(page); }, "cursor_expired", expired);
    // Only the old cursor is lost; a read without one gives the new journal in full.
    EXPECT_EQ(sequences(read({})).size(), 3U);
}

TEST_F(LiveJournalReaderTest, ADamagedLineFailsInsideThePageOnly) {
    // An empty line and valid JSON followed by more text count as damaged too, next to wrong types
    // and missing fields.
    for (const char* damaged :
         {"{}", "not json", "[1]", R"({"text":1,"startTime":0,"endTime":1})",
          R"({"text":"a","startTime":"0","endTime":1})", R"({"text":"a","startTime":0})", "",
          R"({"text":"a","startTime":0,"endTime":1} trailing)"}) {
        SCOPED_TRACE(damaged);
        // The damaged line has sequence 2, between two good lines before it and two after it.
        const std::string prefix = lines(0, 2) + damaged + "\n";
        journal(prefix + lines(3, 5));
        expectFailure([&] { read({}); }, "journal_corrupted", "A committed journal line is invalid");
        // A page of two ends just before the damage and succeeds. The failure comes with the next
        // page, which has to parse the bad line.
        const AgentJSON before = read(AgentJSON::object({{"limit", 2}}));
        expectFailure([&] { after(before); }, "journal_corrupted", "A committed journal line is invalid");

        // A cursor past the damaged line never parses it again.
        AgentJSON past = decodedCursor(before);
        // Offset and digest must be moved together: a cursor whose digest does not match the bytes
        // before its offset is refused as expired.
        past.object()->set("offset", prefix.size());
        past.object()->set("prefix_hash", hash(prefix));
        const AgentJSON later = read(AgentJSON::object({{"after_cursor", base64Encode(past.text())}}));
        // The damaged line still takes up number 2, so the events after it keep their positions 3
        // and 4.
        EXPECT_EQ(sequences(later), (std::vector<std::int64_t>{3, 4}));
    }
}

TEST_F(LiveJournalReaderTest, HostileFilesInTheJournalsPlaceAreUnavailable) {
    // The meeting exists but no journal has been written yet.
    expectFailure([&] { read({}); }, "live_unavailable", unavailable);

    // Written and removed again just to obtain the path in the recording's folder, where the FIFO
    // then goes.
    path = builder.sidecar(session, "transcript.jsonl", "");
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // The FIFO has no writer, so opening it in blocking mode would hang the test instead of
    // failing it.
    expectFailure([&] { read({}); }, "live_unavailable", unavailable);
    fs::remove(path);

    fs::create_directory(path);
    expectFailure([&] { read({}); }, "live_unavailable", unavailable);
    fs::remove(path);

    // Sparse: larger than any library document without taking the space.
    fs::resize_file(journal(""), LocalLibrary::documentLimit + 1);
    // Exactly one byte over the limit, so the size alone has to cause the refusal.
    expectFailure([&] { read({}); }, "live_unavailable", unavailable);

    journal(lines(0, 1));
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    // Root can read a file whatever its mode, so the check runs only if the permission really took
    // effect.
    if (::access(path.c_str(), R_OK) != 0) expectFailure([&] { read({}); }, "live_unavailable", unavailable);
    ::chmod(path.c_str(), 0600);

    // A link that leads out of the recording's folder is refused before anything is opened.
    fs::remove(path);
    const fs::path outside = builder.path() / "outside.jsonl";
    // The link's target is a valid journal, so a read that followed it would succeed. The escape
    // also has a code of its own, not live_unavailable.
    std::ofstream(outside) << lines(0, 1);
    fs::create_symlink(outside, path);
    expectFailure([&] { read({}); }, "invalid_path", "Artifact escaped its base");
}

// The journal arrives in pieces; every split, and one byte at a time, must give the page of the whole.
TEST(LiveJournalPieces, EverySplitGivesThePageOfTheWhole) {
    // Six committed lines, one of them a gap with an escaped line feed in its text, and then an
    // unfinished line that must never become an event.
    const std::string bytes = lines(0, 3) + R"({"text":"a\nb","startTime":0,"endTime":1,"isGap":true})" +
                              "\n" + lines(4, 6) + "{\"text\":";
    const std::string stream = LiveJournal::streamID(1, 2, 3, 4);
    const AgentParticipants::Directory speakers;
    const LiveJournal::View whole{session, stream, bytes};
    const std::size_t second = line(0).size() + 1;
    const std::string afterFirst =
        LiveJournal::cursor(session, stream, second, hash(bytes.substr(0, second)));
    // Every split is tried from the start and from a cursor, because with a cursor the cut may
    // also fall inside the prefix that is being verified.
    for (const std::optional<std::string_view> cursor :
         {std::optional<std::string_view>(), std::optional<std::string_view>(afterFirst)}) {
        for (const std::size_t limit : {1U, 2U, 50U}) {
            const LiveJournal::Page expected = LiveJournal::page(whole, cursor, limit, speakers);
            const auto check = [&](const std::vector<std::string_view>& pieces) {
                std::size_t next = 0;
                const LiveJournal::Page page = LiveJournal::page(
                    session, stream,
                    [&] { return next < pieces.size() ? pieces[next++] : std::string_view(); }, cursor, limit,
                    speakers);
                EXPECT_EQ(AgentJSON(page.events), AgentJSON(expected.events));
                EXPECT_EQ(page.nextCursor, expected.nextCursor);
                EXPECT_EQ(page.hasMore, expected.hasMore);
            };
            // Runs from 1 to size - 1, so neither half is empty; an empty first piece would be
            // taken for the end of the journal.
            for (std::size_t split = 1; split < bytes.size(); ++split) {
                SCOPED_TRACE(split);
                const std::string_view view(bytes);
                check({view.substr(0, split), view.substr(split)});
            }
            std::vector<std::string_view> single;
            for (std::size_t i = 0; i < bytes.size(); ++i)
                single.push_back(std::string_view(bytes).substr(i, 1));
            check(single);
        }
    }
    // Fixes the count itself, as the comparisons above would also pass if both ways of reading
    // lost the same line.
    EXPECT_EQ(LiveJournal::page(whole, std::nullopt, 50, speakers).events.size(), 6U);
}

TEST_F(LiveJournalReaderTest, MeetingsOutsideTheConnectionAreNotFound) {
    journal(lines(0, 1));
    // The journal exists and is readable, but this connection is limited to another project, so
    // the answer does not reveal that the meeting exists.
    const LocalLibrary scoped = builder.library({"7E9A1B3C-2D4F-4A6B-8C0D-E1F2A3B4C5D6"});
    expectFailure(
        [&] {
            LiveJournalReader(scoped).read(AgentJSON::object({{"session_id", session}}), false);
        },
        "not_found", "Meeting unavailable in this connection");
    expectFailure(
        [&] {
            // A malformed id is reported as a bad argument, not as an unknown meeting.
            read(AgentJSON::object({{"session_id", "nope"}}));
        },
        "invalid_arguments", "Invalid UUID: session_id");
}

// A tail without a line feed is not a line yet: it is passed over a piece at a time, never held, so
// a read holds about as much for a tail of megabytes as for one of a few bytes. Once its line feed
// comes, the whole line is read back.
TEST_F(LiveJournalReaderTest, ATornTailIsNotHeld) {
    // Four MiB of text, well above the 1 MiB of growth allowed below, so holding the tail even
    // once would show.
    const std::string text(4 << 20, 'x');
    const std::string tail = R"({"text":")" + text;
    const auto peakFor = [&](std::size_t bytes) {
        journal(lines(0, 10) + tail.substr(0, bytes));
        const LiveJournalReader reader(library);
        // Counting starts after the journal is written and the reader built, so the test's own
        // large strings stay out of the peak.
        test::AllocationPeak counted;
        const AgentJSON page = reader.read(AgentJSON::object({{"session_id", session}}), true);
        EXPECT_EQ(page["events"].array()->size(), 10u);
        EXPECT_EQ(page["has_more"], AgentJSON(false));
        return counted.peak();
    };
    const std::size_t small = peakFor(1 << 10);
    // Has to be the last measurement: it leaves the full tail in the journal, and the append below
    // completes that line.
    const std::size_t large = peakFor(tail.size());
    EXPECT_LT(large, small + (std::size_t{1} << 20)) << small << " -> " << large;

    append(R"(","startTime":1,"endTime":2})"
           "\n");
    const AgentJSON page = read(AgentJSON::object({{"limit", 100}}), true);
    // Ten whole lines and the one that was just completed.
    ASSERT_EQ(page["events"].array()->size(), 11u);
    EXPECT_EQ((*page["events"].array())[10]["segment"]["text"], AgentJSON(text));
}

// The polls of one wait do not read again what they found free of line feeds: a reader asks the
// journal only for the bytes appended since, while the file stays the same.
TEST(LiveJournalTail, KnownBytesArePassedOver) {
    const std::string committed = lines(0, 2);
    // Three times heldLineBytes, so the unfinished line is longer than that bound before it is
    // complete.
    std::string bytes = committed + R"({"text":")" + std::string(3 * LiveJournal::heldLineBytes, 'y');
    const std::string stream = LiveJournal::streamID(1, 2, 3, 4);
    const AgentParticipants::Directory speakers;
    // Counts only bytes handed out as pieces. Bytes skipped, or fetched by offset through the
    // third callback, are not included, and that is what lets the test see a second reading.
    std::size_t delivered = 0;
    std::size_t position = 0;
    const auto source = [&] {
        return LiveJournal::Source{
            [&]() -> std::string_view {
                const std::string_view piece = std::string_view(bytes).substr(position, 4096);
                position += piece.size();
                delivered += piece.size();
                return piece;
            },
            [&](std::size_t n) {
                // A skip beyond the end is refused without moving the position.
                if (position + n > bytes.size()) return false;
                position += n;
                return true;
            },
            [&](std::size_t offset, std::size_t n) { return bytes.substr(offset, n); },
        };
    };
    LiveJournal::Tail tail;
    const LiveJournal::Page first =
        LiveJournal::page(session, stream, source(), std::nullopt, 50, speakers, &tail);
    EXPECT_EQ(first.events.size(), 2u);
    // The tail runs from the start of the unfinished line to the end of what was searched for a
    // line feed.
    EXPECT_EQ(tail.start, committed.size());
    EXPECT_EQ(tail.end, bytes.size());

    const std::string cursor = first.nextCursor;
    bytes += R"(z","startTime":1,"endTime":2})"
             "\n" +
             line(3) + "\n";
    const std::size_t appended = bytes.size() - tail.end;
    // The callbacks refer to these variables, so resetting them starts the second poll at the
    // journal's first byte with an empty count.
    delivered = 0;
    position = 0;
    const LiveJournal::Page second =
        LiveJournal::page(session, stream, source(), cursor, 50, speakers, &tail);
    ASSERT_EQ(second.events.size(), 2u);
    // The passed-over part still has to be complete in the event: all the earlier letters, then
    // the newly appended "z".
    EXPECT_EQ(*second.events[0]["segment"]["text"].string(),
              std::string(3 * LiveJournal::heldLineBytes, 'y') + "z");
    // Allowed are the committed lines, whose digest the cursor needs, one piece of 4096 bytes that
    // may run on into the tail, and the appended bytes.
    EXPECT_LE(delivered, committed.size() + 4096 + appended) << "the known tail was read again";
    EXPECT_EQ(tail.end, 0u) << "no tail left";

    // Another journal's tail is not trusted.
    LiveJournal::Tail other{LiveJournal::streamID(9, 9, 9, 9), committed.size(), bytes.size()};
    // The tail named other carries a different stream id and claims that all after the first two
    // lines is free of line feeds. If it were believed, the last two events would be missing.
    position = 0;
    EXPECT_EQ(LiveJournal::page(session, stream, source(), std::nullopt, 50, speakers, &other).events.size(),
              4u);
}

}  // namespace
}  // namespace qivo
