/*
 * Reads the documents kept for a meeting through LocalLibrary and checks both what comes back and
 * how each reader fails. A test writes files and a registry entry with LibraryBuilder, gets the
 * entry from library.meeting and hands it to transcript, summaries or speakerDirectory. The entry
 * is a snapshot, so tests change files or the registry after the lookup and read again with the
 * same entry. The readers differ in failing: transcript lets read and parse errors through,
 * summaries turns them into an unavailable failure, and speakerDirectory answers null.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "fixtures/ExpectFailure.h"
#include "fixtures/Identifiers.h"
#include "fixtures/LibraryBuilder.h"
#include "json/AgentFailure.h"
#include "library/LocalLibrary.h"

namespace qivo {
namespace {

namespace fs = std::filesystem;
using test::LibraryBuilder;

const std::string idA = test::meetingA;
// The least a transcript needs to be accepted: the number 1 as version and an array of segments.
const std::string emptyTranscript = R"({"schemaVersion":1,"segments":[]})";

using test::expectFailure;

TEST(Transcript, ReturnsTheDocumentWithTheDigestOfItsBytes) {
    LibraryBuilder builder;
    builder.addMeeting({.id = idA});
    // The uneven spaces and the extra member x matter: the revision must be the digest of these
    // very bytes, which a digest of the document written out again compactly would not match.
    const std::string text =
        R"({ "schemaVersion": 1, "segments": [{"text": "a/b", "startTime": 1.5}], "x": 1 })";
    builder.storeTranscript(idA, 3, text);
    const LocalLibrary library = builder.library();
    const AgentJSON meeting = library.meeting(idA);

    const AgentJSON result = library.transcript(meeting);
    EXPECT_EQ(result, AgentJSON::object({{"document", AgentJSON::decode(text)}, {"revision", hash(text)}}));
    EXPECT_EQ(library.transcript(meeting)["revision"], result["revision"]);

    std::string changed = text;
    // Counted from the end, size - 1 is the closing brace, size - 2 a space and size - 3 the value
    // of x, so x goes from 1 to 2 and the length stays the same.
    changed[changed.size() - 3] = '2';
    // The accepted revision stays 3, so the entry in hand is still current and only the digest may
    // differ. A digest remembered from the first read would fail here.
    builder.storeTranscript(idA, 3, changed);
    EXPECT_EQ(*library.transcript(meeting)["revision"].string(), hash(changed));
    EXPECT_NE(*library.transcript(meeting)["revision"].string(), hash(text));
}

TEST(Transcript, RefusesOtherFormats) {
    // Each text is valid JSON and fails on shape alone: a version that is not the number 1 or is
    // absent, segments that are absent or no array, or a root that is no object.
    for (const char* text :
         {R"({"schemaVersion":2,"segments":[]})", R"({"schemaVersion":1.5,"segments":[]})",
          R"({"schemaVersion":"1","segments":[]})", R"({"segments":[]})", R"({"schemaVersion":1})",
          R"({"schemaVersion":1,"segments":{}})", R"([{"schemaVersion":1,"segments":[]}])", "null"}) {
        SCOPED_TRACE(text);
        LibraryBuilder builder;
        builder.addMeeting({.id = idA});
        builder.storeTranscript(idA, 1, text);
        const LocalLibrary library = builder.library();
        expectFailure([&] { library.transcript(library.meeting(idA)); }, "unsupported_format",
                      "Unsupported transcript");
    }
}

// The caller reports these as unavailable local data; they must not be disguised as a library failure.
TEST(Transcript, ReadAndParseErrorsPassThroughUnchanged) {
    LibraryBuilder builder;
    builder.addMeeting({.id = idA});
    const fs::path file = builder.storeTranscript(idA, 1, "{\"schemaVersion\":1,");
    const LocalLibrary library = builder.library();
    const AgentJSON meeting = library.meeting(idA);

    EXPECT_THROW(library.transcript(meeting), JSONParseError);
    fs::remove(file);
    EXPECT_THROW(library.transcript(meeting), std::system_error);
    // This has to be an ASSERT: if the FIFO were not made, the path would still be empty and the
    // next check would pass because of the missing file. A FIFO has no writer here, so a plain
    // blocking open for reading would hang instead of throwing.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_THROW(library.transcript(meeting), std::system_error);
}

TEST(Transcript, NoticesAnAcceptanceBetweenLookupAndRead) {
    LibraryBuilder builder;
    builder.addMeeting({.id = idA});
    // The two revisions get files of their own, so r3.json is still there and valid once r4.json
    // is accepted. The old entry can then fail only by the comparison with the registry, not by a
    // missing file.
    builder.storeTranscript(idA, 3, emptyTranscript, "r3.json");
    const LocalLibrary library = builder.library();
    const AgentJSON meeting = library.meeting(idA);

    builder.storeTranscript(idA, 4, emptyTranscript, "r4.json");
    expectFailure([&] { library.transcript(meeting); }, "snapshot_changed",
                  "Accepted transcript changed; retry");
    // A new lookup carries the new acceptance, so the retry that the message asks for succeeds.
    EXPECT_EQ(library.transcript(library.meeting(idA))["revision"], AgentJSON(hash(emptyTranscript)));

    // A pending operation hides the meeting, so the second look at the registry finds no entry to
    // compare, and the failure changes from snapshot_changed to not_found.
    builder.updateEntry(idA, [](JSONObject& e) { e.set("pendingOperation", "delete"); });
    expectFailure([&] { library.transcript(meeting); }, "not_found",
                  "Meeting unavailable in this connection");

    // The document's own faults come first, whatever the registry says meanwhile.
    builder.supportFile("Library/" + idA + "/r3.json", R"({"schemaVersion":2,"segments":[]})");
    // The old entry still leads to r3.json, so that is the file to spoil. The meeting is stale and
    // hidden by now, yet the format failure wins: the document is checked before the registry is
    // read again.
    expectFailure([&] { library.transcript(meeting); }, "unsupported_format", "Unsupported transcript");
    builder.supportFile("Library/" + idA + "/r3.json", "{");
    EXPECT_THROW(library.transcript(meeting), JSONParseError);
}

// With no accepted revision stored, the transcript is the sidecar beside the recording. Its
// revision is still the digest of the file's bytes, so callers see one result shape for both
// layouts.
TEST(Transcript, SidecarLayoutWithoutAcceptedRevisions) {
    LibraryBuilder builder;
    builder.registryFile(LibraryBuilder::Registry::metadata);
    builder.addMeeting({.id = idA});
    builder.sidecar(idA, "transcript.json", emptyTranscript);
    const LocalLibrary library = builder.library();

    const AgentJSON result = library.transcript(library.meeting(idA));
    EXPECT_EQ(result["document"], AgentJSON::decode(emptyTranscript));
    EXPECT_EQ(result["revision"], AgentJSON(hash(emptyTranscript)));
}

TEST(Summaries, ReturnTheGenerationsAsStored) {
    LibraryBuilder builder;
    builder.addMeeting({.id = idA, .fileName = "talk.m4a"});
    const LocalLibrary library = builder.library();
    const AgentJSON meeting = library.meeting(idA);

    // The message names the file sought: the recording's extension is replaced, so talk.m4a leads
    // to talk.summary.json.
    expectFailure([&] { library.summaries(meeting); }, "unavailable", "Cannot read talk.summary.json");

    // The bare 7 is no generation, but it must come back all the same: only the outer shape is
    // checked, and the elements are passed on untouched.
    const std::string generations = R"([{"id":"g1","createdAt":"2024-05-01T10:00:00Z","editedText":"x"},7])";
    builder.sidecar(idA, "summary.json", R"({"schemaVersion":1,"generations":)" + generations + "}");
    EXPECT_EQ(library.summaries(meeting), AgentJSON::decode(generations));

    for (const char* text : {R"({"schemaVersion":2,"generations":[]})", R"({"schemaVersion":1})",
                             R"({"schemaVersion":1,"generations":{}})", R"([])"}) {
        SCOPED_TRACE(text);
        builder.sidecar(idA, "summary.json", text);
        expectFailure([&] { library.summaries(meeting); }, "unsupported_format", "Unsupported summary");
    }
    // Broken JSON counts as unreadable, with the same message as a missing file, while valid JSON
    // of the wrong shape is an unsupported format.
    builder.sidecar(idA, "summary.json", "{");
    expectFailure([&] { library.summaries(meeting); }, "unavailable", "Cannot read talk.summary.json");

    builder.sidecar(idA, "summary.json", R"({"schemaVersion":1,"generations":[]})");
    // The sidecar is made valid again first, so only the scope can cause the failure. The entry
    // came from the unscoped library, which shows that summaries checks the scope itself and does
    // not rely on the lookup.
    const LocalLibrary scoped = builder.library({"A1A1A1A1-0000-4000-8000-000000000001"});
    expectFailure([&] { scoped.summaries(meeting); }, "not_found", "Meeting unavailable in this connection");
}

TEST(Summaries, TextOfAGeneration) {
    struct Case {
        const char* description;
        const char* generation;
        const char* text;
    };
    // A section is its title followed by its item texts, joined by single newlines, and sections
    // are joined by an empty line. In the second case the first section gives "A\nx\ny" and the
    // second, without a title, gives "\nz", hence three newlines in a row. In the third, the title
    // 5 counts as empty, so the last section adds nothing after its separator.
    const Case cases[] = {
        {"edited text wins", R"({"editedText":"Final","sections":[{"title":"A","items":[{"text":"x"}]}]})",
         "Final"},
        {"sections when the edit is empty",
         R"({"editedText":"","sections":[{"title":"A","items":[{"text":"x"},{"text":"y"}]},)"
         R"({"items":[{"text":"z"}]}]})",
         "A\nx\ny\n\n\nz"},
        {"odd items are skipped",
         R"({"sections":[{"title":"T","items":[1,{"text":2},{"note":"n"},{"text":"ok"}]},)"
         R"({"title":"U","items":"none"},{"title":5}]})",
         "T\nok\n\nU\n\n"},
        {"edited text not a string", R"({"editedText":7,"sections":[{"title":"A"}]})", "A"},
        {"no sections", R"({"editedText":""})", ""},
        {"sections not an array", R"({"sections":{"title":"A"}})", ""},
        {"not an object", R"(["Final"])", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(LocalLibrary::summaryText(AgentJSON::decode(c.generation)), c.text);
    }
}

// Sidecars found once read what the one-off readers read, and fail where they fail, for entries
// whose recording is plain, has no extension, leaves its folder or names another root.
TEST(Sidecars, FoundOnceReadAsTheOneOffReaders) {
    LibraryBuilder builder;
    builder.addMeeting({.id = idA, .fileName = "talk.v2.m4a"});
    builder.sidecar(idA, "summary.json", R"({"schemaVersion":1,"generations":[{"id":"g1"}]})");
    builder.sidecar(idA, "speakers.json", R"({"speakers":{"S1":{"name":"Ann"}}})");
    const LocalLibrary library = builder.library();
    const AgentJSON meeting = library.meeting(idA);
    // Turns a result or an AgentFailure into one string, so that two readers can be compared
    // whether they succeed or fail. Other exceptions are not caught and fail the test.
    const auto describe = [](const std::function<AgentJSON()>& read) {
        try {
            return read().text();
        } catch (const AgentFailure& failure) {
            return failure.code() + " " + failure.message();
        }
    };
    const struct {
        const char* key;
        AgentJSON value;
    } changes[] = {
        {"fileName", AgentJSON("talk.v2.m4a")}, {"fileName", AgentJSON("talk")},
        {"fileName", AgentJSON("../x.m4a")},    {"fileName", AgentJSON(7)},
        {"project", AgentJSON("../elsewhere")}, {"rootID", AgentJSON("C3C3C3C3-0000-4000-8000-0000000000AA")},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(std::string(change.key) + " " + change.value.text());
        AgentJSON entry = meeting;
        entry.object()->set(change.key, change.value);
        const std::string generations = describe([&] { return library.summaryGenerations(entry); });
        const std::string directory = library.speakerDirectory(entry).text();
        // An empty AgentJSON reads as "null", so that text means the sidecars were found and
        // anything else is the failure's code and message.
        const std::string sought = describe([&] {
            library.sidecars(entry);
            return AgentJSON();
        });
        if (sought != "null") {
            // The checks before the last step fail alike for every sidecar.
            EXPECT_EQ(sought, generations);
            EXPECT_EQ(directory, "null");
            continue;
        }
        const LocalLibrary::Sidecars sidecars = library.sidecars(entry);
        EXPECT_EQ(describe([&] { return library.summaryGenerations(sidecars); }), generations);
        EXPECT_EQ(library.speakerDirectory(entry, sidecars).text(), directory);
    }
    // The unchanged entry must yield the stored generation, or the comparisons above could hold
    // merely because both ways fail alike.
    EXPECT_EQ(describe([&] { return library.summaryGenerations(library.sidecars(meeting)); }),
              R"([{"id":"g1"}])");
}

TEST(SpeakerDirectory, KeepsTheEntriesOfTheAcceptedRevision) {
    LibraryBuilder builder;
    builder.registryFile(LibraryBuilder::Registry::metadata);
    builder.addMeeting({.id = idA, .acceptedRevision = 3});
    const LocalLibrary library = builder.library();
    const AgentJSON meeting = library.meeting(idA);
    EXPECT_TRUE(library.speakerDirectory(meeting).isNull());

    // With revision 3 accepted, S1 is dropped for its 2 and S7 because the string "3" is not the
    // number 3. S3 to S6 name no revision and are kept, with null for whatever is missing, even
    // where the entry is no object.
    builder.sidecar(idA, "speakers.json",
                    R"({"speakers":{"S1":{"name":"Ann","revision":2},)"
                    R"("S2":{"name":"Bob","revision":3},"S3":{"name":"Cy"},)"
                    R"("S4":{"name":"Di","revision":null},"S5":{},"S6":"odd",)"
                    R"("S7":{"name":"Ed","revision":"3"}}})");
    EXPECT_EQ(library.speakerDirectory(meeting), AgentJSON::decode(R"({"speakers":{
        "S2":{"name":"Bob","revision":3},"S3":{"name":"Cy","revision":null},"S4":{"name":"Di","revision":null},
        "S5":{"name":null,"revision":null},"S6":{"name":null,"revision":null}},
        "marks":[],"current_revision":null})"));

    // Without an accepted revision there is nothing to compare with, so all seven speakers stay,
    // S1 and S7 included.
    AgentJSON unaccepted = meeting;
    unaccepted.object()->erase("acceptedRevision");
    EXPECT_EQ(library.speakerDirectory(unaccepted)["speakers"].object()->size(), 7u);

    // The file's currentRevision comes out as current_revision with its value untouched, and marks
    // is an empty array when the file has none.
    builder.sidecar(idA, "speakers.json", R"({"speakers":{},"currentRevision":{"n":4}})");
    EXPECT_EQ(library.speakerDirectory(meeting),
              AgentJSON::decode(R"({"speakers":{},"marks":[],"current_revision":{"n":4}})"));
}

TEST(SpeakerDirectory, AnythingUnusableIsNull) {
    LibraryBuilder builder;
    builder.registryFile(LibraryBuilder::Registry::metadata);
    builder.addMeeting({.id = idA});
    const LocalLibrary library = builder.library();
    const AgentJSON meeting = library.meeting(idA);
    for (const char* text : {"{", R"({"speakers":[]})", R"({"speakers":null})", R"([{"speakers":{}}])"}) {
        SCOPED_TRACE(text);
        builder.sidecar(idA, "speakers.json", text);
        EXPECT_TRUE(library.speakerDirectory(meeting).isNull());
    }
    // An entry with nothing but an id does not say where its recording lies; that too gives null
    // and does not throw.
    EXPECT_TRUE(library.speakerDirectory(AgentJSON::object({{"id", "x"}})).isNull());
    AgentJSON elsewhere = meeting;
    elsewhere.object()->set("rootID", "C3C3C3C3-0000-4000-8000-0000000000AA");
    EXPECT_TRUE(library.speakerDirectory(elsewhere).isNull());
}

}  // namespace
}  // namespace qivo
