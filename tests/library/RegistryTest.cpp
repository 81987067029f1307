/*
 * Checks how LocalLibrary reads the registry and what it lets callers see. A file is chosen,
 * parsed and checked for version and shape; meetings then drops hidden entries and sorts the rest,
 * and meeting finds one of them by ID. The card tests cover the fixed set of fields given out for
 * an entry and the revision hash made from five of them. The last test covers the plain file
 * reads, where a missing file and an unreadable one must stay apart. Most tests write a registry
 * through LibraryBuilder first and then query a library made from it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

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
// MeetingIgnoresLetterCase registers this UUID in lower case and looks it up by this constant, so
// both must name the same meeting.
const std::string idB = test::meetingB;
const std::string idC = "16FD2706-8BAF-433B-82EB-8C7FADA847DA";
// Tests also write this value in lower case, to check that scopes and project IDs are compared in
// one letter case.
const std::string projectOne = "A1A1A1A1-0000-4000-8000-000000000001";
const std::string projectTwo = "B2B2B2B2-0000-4000-8000-000000000002";

using test::expectFailure;

// Gives one readable name per entry, so that order and content can be compared in one step, odd
// entries included.
std::vector<std::string> idsOf(const std::vector<AgentJSON>& entries) {
    std::vector<std::string> ids;
    for (const AgentJSON& entry : entries) {
        const AgentJSON& id = entry["id"];
        // A text ID is used as it is and another ID by its JSON text, so 7 gives "7". An entry
        // without an ID, such as the bare number 42, is named by its own text.
        ids.push_back(id.string() != nullptr ? *id.string() : id.isNull() ? entry.text() : id.text());
    }
    return ids;
}

// Nothing is read while constructing, so the support folder /s need not exist.
TEST(LibraryRegistry, ConstructionUpperCasesScopesAndDefaultsTheRoot) {
    // The second scope is not a UUID and is still taken and upper-cased; scopes are not checked
    // for form.
    const LocalLibrary library("/s", std::nullopt, {"a1a1a1a1-0000-4000-8000-000000000001"}, {"b2b2-x"});
    EXPECT_EQ(library.recordingsRoot(), fs::path("/s/Recordings"));
    EXPECT_EQ(library.meetingProjects(), std::set<std::string>{projectOne});
    EXPECT_EQ(library.taskProjects(), std::set<std::string>{"B2B2-X"});
    // Only ASCII letters change. The two bytes of the accented letter stay as they are, which
    // keeps the UTF-8 text valid.
    EXPECT_EQ(LocalLibrary::upperCased("ab-\xC3\xA9z"), "AB-\xC3\xA9Z");
}

// The presence of library.json decides alone: metadata.json is a fallback for a missing file, not
// a second source to merge.
TEST(LibraryRegistry, ChoosesLibraryJSONOverMetadataJSON) {
    struct Case {
        const char* description;
        bool current;  // library.json written
        bool older;    // metadata.json written
        std::vector<std::string> ids;
        const char* message;  // of "unavailable" when neither gives a list
    };
    const Case cases[] = {
        {"neither file", false, false, {}, "Cannot read metadata.json"},
        {"only the older file", false, true, {idB}, nullptr},
        {"only the current file", true, false, {idA}, nullptr},
        {"both: the older one is never read", true, true, {idA}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        LibraryBuilder builder;
        // Gives the older file another meeting than the current one, so the ID that is listed
        // tells which file was read.
        if (c.older)
            builder.supportFile("metadata.json", R"({"version":2,"recordings":[{"id":")" + idB + R"("}]})");
        if (c.current) builder.addMeeting({.id = idA});
        if (c.message != nullptr) {
            expectFailure([&] { builder.library().meetings(); }, "unavailable", c.message);
        } else {
            EXPECT_EQ(idsOf(builder.library().meetings()), c.ids);
        }
    }
}

TEST(LibraryRegistry, UnreadableRegistriesNameTheirFile) {
    struct Case {
        const char* description;
        // Puts one bad registry in place; the builder is otherwise empty, so no second file can
        // answer instead.
        std::function<void(LibraryBuilder&)> arrange;
        const char* message;
    };
    // A file that exists but can not be used is an error under its own name, with no fallback to
    // the older one. A link to nowhere is the exception: it counts as missing, so the search goes
    // on to metadata.json, which is missing too and is the one named.
    const Case cases[] = {
        {"not JSON", [](LibraryBuilder& b) { b.supportFile("library.json", "{\"version\":4,"); },
         "Cannot read library.json"},
        {"empty file", [](LibraryBuilder& b) { b.supportFile("library.json", ""); },
         "Cannot read library.json"},
        {"a folder", [](LibraryBuilder& b) { fs::create_directory(b.support() / "library.json"); },
         "Cannot read library.json"},
        // Reading a FIFO would wait for a writer forever; it must fail at once.
        {"a FIFO",
         [](LibraryBuilder& b) { ASSERT_EQ(::mkfifo((b.support() / "library.json").c_str(), 0600), 0); },
         "Cannot read library.json"},
        {"older file not JSON", [](LibraryBuilder& b) { b.supportFile("metadata.json", "]"); },
         "Cannot read metadata.json"},
        {"a link to nowhere counts as no file",
         [](LibraryBuilder& b) { fs::create_symlink(b.path() / "missing", b.support() / "library.json"); },
         "Cannot read metadata.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        LibraryBuilder builder;
        c.arrange(builder);
        expectFailure([&] { builder.library().meetings(); }, "unavailable", c.message);
    }
}

// These texts are all valid JSON, so a refusal has the code unsupported_format, unlike the
// unreadable files above.
TEST(LibraryRegistry, VersionAndShapeRules) {
    struct Case {
        const char* description;
        std::string text;
        bool accepted;
    };
    const std::string recordings = R"("recordings":[])";
    // The version must be a whole number no higher than 4. How it is written does not matter, so
    // 4.0 passes, while 2.5 lies in the range but is not whole. The value 1e300 fits no integer
    // type, so it has to be refused before any conversion to one. The recordings must be an array;
    // an empty one is valid and gives an empty list.
    const Case cases[] = {
        {"version 4", R"({"version":4,)" + recordings + "}", true},
        {"version 4.0", R"({"version":4.0,)" + recordings + "}", true},
        {"version 1", R"({"version":1,)" + recordings + "}", true},
        {"version 5", R"({"version":5,)" + recordings + "}", false},
        {"version 2.5", R"({"version":2.5,)" + recordings + "}", false},
        {"version as text", R"({"version":"1",)" + recordings + "}", false},
        {"version null", R"({"version":null,)" + recordings + "}", false},
        {"version missing", "{" + recordings + "}", false},
        {"version huge", R"({"version":1e300,)" + recordings + "}", false},
        {"recordings missing", R"({"version":4})", false},
        {"recordings an object", R"({"version":4,"recordings":{}})", false},
        {"recordings null", R"({"version":4,"recordings":null})", false},
        {"an array", "[]", false},
        {"a string", R"("library")", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        LibraryBuilder builder;
        builder.supportFile("library.json", c.text);
        if (c.accepted) {
            EXPECT_TRUE(builder.library().meetings().empty());
        } else {
            expectFailure([&] { builder.library().meetings(); }, "unsupported_format",
                          "Unsupported recordings registry");
        }
    }
}

TEST(LibraryRegistry, HidesEntriesBeingMovedAndKeepsOddEntries) {
    LibraryBuilder builder;
    builder.addMeeting({.id = idA, .createdAt = "2024-05-03T10:00:00Z"});
    builder.addMeeting({.id = idB, .createdAt = "2024-05-02T10:00:00Z"});
    builder.addMeeting({.id = idC, .createdAt = "2024-05-01T10:00:00Z"});
    // A null counts as no operation, so this entry stays visible.
    builder.updateEntry(idA, [](JSONObject& e) { e.set("pendingOperation", nullptr); });
    builder.updateEntry(idB, [](JSONObject& e) { e.set("pendingOperation", "move"); });
    // Any value other than null hides the entry, even false: the test is for null and not for
    // truth.
    builder.updateEntry(idC, [](JSONObject& e) { e.set("pendingOperation", false); });
    // Entries that are not objects are listed as they are; only objects can be found by id.
    builder.addEntry(42);
    const LocalLibrary library = builder.library();

    // The number 42 has no date and therefore comes after the dated meeting.
    EXPECT_EQ(idsOf(library.meetings()), (std::vector<std::string>{idA, "42"}));
    EXPECT_EQ(*library.meeting(idA)["id"].string(), idA);
    for (const std::string& hidden : {idB, idC}) {
        SCOPED_TRACE(hidden);
        // The error is the same as for an ID that is not there, so a caller can not tell a hidden
        // meeting from an unknown one.
        expectFailure([&] { library.meeting(hidden); }, "not_found",
                      "Meeting unavailable in this connection");
    }
}

// With a scope, an entry must name one of its projects. An entry without a project, or one that is
// not an object, is hidden too.
TEST(LibraryRegistry, MeetingScopeHidesOtherProjects) {
    LibraryBuilder builder;
    // Written in lower case while the scope below is in upper case, so it is found only if both
    // are brought to one form.
    builder.addMeeting({.id = idA, .projectID = "a1a1a1a1-0000-4000-8000-000000000001"});
    builder.addMeeting({.id = idB, .projectID = projectTwo});
    builder.addMeeting({.id = idC});
    builder.addEntry("not an object");

    // Without a scope nothing is held back, and the bare string counts as the fourth entry.
    EXPECT_EQ(builder.library().meetings().size(), 4u);
    const LocalLibrary scoped = builder.library({"A1A1A1A1-0000-4000-8000-000000000001"});
    EXPECT_EQ(idsOf(scoped.meetings()), std::vector<std::string>{idA});
    for (const std::string& outside : {idB, idC}) {
        SCOPED_TRACE(outside);
        expectFailure([&] { scoped.meeting(outside); }, "not_found",
                      "Meeting unavailable in this connection");
    }
}

// The entries are added out of order so that each rule has work to do: date from new to old, then
// ID, then the place in the registry. Those without a date come last, ordered by ID.
TEST(LibraryRegistry, NewestFirstThenIDThenRegistryOrder) {
    LibraryBuilder builder;
    builder.addMeeting({.id = "b-undated", .createdAt = std::nullopt});
    builder.addMeeting({.id = "older", .createdAt = "2024-05-01T10:00:00Z"});
    builder.addMeeting({.id = "same-2", .createdAt = "2024-05-02T10:00:00Z"});
    // A number as ID does not push the entry to the end; its date is the latest, so it comes
    // first.
    builder.addEntry(AgentJSON::object({{"id", 7}, {"createdAt", "2024-05-04T00:00:00Z"}}));
    builder.addMeeting({.id = "newest", .createdAt = "2024-05-03T10:00:00Z"});
    builder.addMeeting({.id = "same-1", .title = "first", .createdAt = "2024-05-02T10:00:00Z"});
    builder.addMeeting({.id = "a-undated", .createdAt = std::nullopt});
    builder.addMeeting({.id = "same-1", .title = "second", .createdAt = "2024-05-02T10:00:00Z"});

    const std::vector<AgentJSON> listed = builder.library().meetings();
    EXPECT_EQ(idsOf(listed), (std::vector<std::string>{"7", "newest", "same-1", "same-1", "same-2", "older",
                                                       "a-undated", "b-undated"}));
    // Both entries have the same date and the same ID, so only their order in the registry is left
    // to decide. A sort that does not keep equal entries in order could swap them.
    EXPECT_EQ(*listed[2]["title"].string(), "first");
    EXPECT_EQ(*listed[3]["title"].string(), "second");
}

TEST(LibraryRegistry, MeetingIgnoresLetterCase) {
    LibraryBuilder builder;
    // Its ID is a number. The lookup of "5" below must not find it, because only text IDs are
    // compared.
    builder.addEntry(AgentJSON::object({{"id", 5}}));
    builder.addMeeting({.id = idA, .title = "Upper"});
    builder.addMeeting({.id = "7c9e6679-7425-40de-944b-e07fc1f90ae7", .title = "Lower"});
    const LocalLibrary library = builder.library();

    EXPECT_EQ(*library.meeting("0f8fad5b-d9cb-469f-a165-70867728950e")["title"].string(), "Upper");
    EXPECT_EQ(*library.meeting(idB)["title"].string(), "Lower");
    expectFailure([&] { library.meeting(idC); }, "not_found", "Meeting unavailable in this connection");
    expectFailure([&] { library.meeting("5"); }, "not_found", "Meeting unavailable in this connection");
}

TEST(LibraryCard, HasThirteenKeysWithNullForMissingOnes) {
    // Has no details, has folderID set to null, and carries rootID, artifacts and fileName, which
    // the card must leave out.
    const AgentJSON entry = AgentJSON::decode(R"({"id":")" + idA + R"(","title":"Sync","project":"2024/sync",
        "projectID":")" + projectOne + R"(","createdAt":"2024-05-01T10:00:00Z","durationSeconds":61.5,
        "state":"ready","acceptedRevision":3,"participants":[{"name":"Ann"}],"folderID":null,
        "rootID":"ignored","artifacts":[],"fileName":"a.m4a"})");
    const AgentJSON card = LocalLibrary::meetingCard(entry);
    const AgentJSON expected =
        AgentJSON::decode(R"({"source_id":"local","id":")" + idA + R"(","title":"Sync",
        "details":null,"participants":[{"name":"Ann"}],"project":"2024/sync","projectID":")" +
                          projectOne +
                          R"(","createdAt":"2024-05-01T10:00:00Z","durationSeconds":61.5,
        "state":"ready","acceptedRevision":3,"folderID":null,"revision":")" +
                          LocalLibrary::meetingRevision(entry) + R"("})");
    // The whole card is compared, so a missing field has to be present as null; leaving the key
    // out would fail.
    EXPECT_EQ(card, expected);
    EXPECT_EQ(card.object()->size(), 13u);

    LibraryBuilder builder;
    EXPECT_EQ(builder.library().card(entry), card);
    // Passing a temporary copy must give the same card as passing a named value, the revision
    // included.
    EXPECT_EQ(builder.library().card(AgentJSON(entry)), card);
    EXPECT_EQ(LocalLibrary::meetingCard(AgentJSON(entry)), card);

    const AgentJSON odd = LocalLibrary::meetingCard(AgentJSON::array({1, 2}));
    // Stops the test here if the card is no object, because the next line uses the pointer.
    ASSERT_NE(odd.object(), nullptr);
    EXPECT_EQ(odd.object()->size(), 13u);
    EXPECT_TRUE(odd["id"].isNull());
    EXPECT_TRUE(odd["title"].isNull());
    // No field can be read from an array, so its card is all null except for the source and the
    // revision, and that revision equals the one of a null entry.
    EXPECT_EQ(*odd["revision"].string(), LocalLibrary::meetingRevision(AgentJSON()));
}

TEST(LibraryCard, RevisionHashesIdentityTitleAndPlacementOnly) {
    const AgentJSON entry = AgentJSON::decode(R"({"id":"M","title":"T","project":"a/b","projectID":"P",
        "folderID":"F","createdAt":"2024-05-01T10:00:00Z","durationSeconds":5,"state":"ready"})");
    // The canonical text of the five inputs, "/" unescaped and keys sorted.
    EXPECT_EQ(LocalLibrary::meetingRevision(entry),
              hash(R"({"folderID":"F","id":"M","project":"a/b","projectID":"P","title":"T"})"));
    // A field that is not there is hashed as null, so leaving out a title and setting it to null
    // give the same revision.
    EXPECT_EQ(LocalLibrary::meetingRevision(AgentJSON::object({{"id", "M"}})),
              hash(R"({"folderID":null,"id":"M","project":null,"projectID":null,"title":null})"));

    // A value without canonical text (only code can build one) has no revision.
    AgentJSON infinite = entry;
    // JSON has no way to write infinity, so the hash has no text to work on. The result is an
    // empty string and not a failure, and the card passes it on.
    infinite.object()->set("title", std::numeric_limits<double>::infinity());
    EXPECT_EQ(LocalLibrary::meetingRevision(infinite), "");
    EXPECT_EQ(LocalLibrary::meetingCard(infinite)["revision"], AgentJSON(""));

    for (const char* key : {"createdAt", "durationSeconds", "state", "details", "acceptedRevision"}) {
        SCOPED_TRACE(key);
        // Starts from a new copy for each key, so the comparison tests one change at a time.
        AgentJSON changed = entry;
        // Some of these keys, such as details, are not in the entry at all, so adding a field is
        // covered as well as changing one.
        changed.object()->set(key, "other");
        EXPECT_EQ(LocalLibrary::meetingRevision(changed), LocalLibrary::meetingRevision(entry));
    }
    // These are the fields a change of which must be noticed. A new input to the hash belongs in
    // this list and in the expected texts above, and its revisions will differ from earlier ones.
    for (const char* key : {"id", "title", "project", "projectID", "folderID"}) {
        SCOPED_TRACE(key);
        AgentJSON changed = entry;
        changed.object()->set(key, "other");
        EXPECT_NE(LocalLibrary::meetingRevision(changed), LocalLibrary::meetingRevision(entry));
    }
}

TEST(LibraryFiles, ReadAndOptionalFile) {
    LibraryBuilder builder;
    const LocalLibrary library = builder.library();
    const fs::path projects = builder.projects(AgentJSON::object({{"projects", JSONArray()}}));

    EXPECT_EQ(library.read(projects), AgentJSON::object({{"projects", JSONArray()}}));
    EXPECT_EQ(library.optionalFile(projects), AgentJSON::object({{"projects", JSONArray()}}));
    // A missing file is an empty result for optionalFile and an error for read. This has to run
    // before the FIFO of the same name is made below.
    EXPECT_FALSE(library.optionalFile(builder.support() / "folders.json").has_value());
    expectFailure([&] { library.read(builder.support() / "folders.json"); }, "unavailable",
                  "Cannot read folders.json");

    const fs::path fifo = builder.support() / "folders.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Optional covers absence only. Something that exists but can not be read is an error, and it
    // must be reported without waiting for a writer.
    expectFailure([&] { library.optionalFile(fifo); }, "unavailable", "Cannot read folders.json");

    // A sparse file just above the limit: refused from its size, before anything is read.
    const fs::path huge = builder.supportFile("huge.json", "");
    // Extends the empty file to one byte over the limit without writing any content.
    fs::resize_file(huge, LocalLibrary::documentLimit + 1);
    expectFailure([&] { library.read(huge); }, "unavailable", "Cannot read huge.json");
}

}  // namespace
}  // namespace qivo
