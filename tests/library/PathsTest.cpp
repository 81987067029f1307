/*
 * Checks how LocalLibrary turns a relative path or a registry entry into a place on disk, and
 * which inputs it refuses. The Containment tests call the static contained directly against a
 * folder full of links. The RecordingFolder and Artifact tests build a library on disk, fetch or
 * hand-make a meeting entry, and ask for its recording folder or for one of its files. The same
 * path rules come back there, so a bad project, file name or store path gives the same error codes
 * and messages as a direct call. Each failure is checked by code and by message, since different
 * refusals can share a code.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "fixtures/ExpectFailure.h"
#include "fixtures/Identifiers.h"
#include "fixtures/LibraryBuilder.h"
#include "fixtures/TempDir.h"
#include "json/AgentFailure.h"
#include "library/LocalLibrary.h"

namespace qivo {
namespace {

namespace fs = std::filesystem;
using test::LibraryBuilder;
using test::TempDir;

// StoreFolderUsesTheCanonicalID registers this same UUID in lower case and expects a folder named
// by this constant, so the two must stay the same identifier.
const std::string idA = test::meetingA;
// Holds letters as well as digits, because one identity case below writes the same value in lower
// case.
const std::string rootX = "C3C3C3C3-0000-4000-8000-0000000000AA";
const std::string rootY = "D4D4D4D4-0000-4000-8000-0000000000BB";
// The refusal that depends on the text of the path alone: empty, absolute, a parent piece or a NUL
// byte.
const std::string invalidPath = "Invalid library artifact path";
// The refusal that comes from where the path leads once links are followed. It shares the code
// invalid_path with the one above, so only the message tells which rule refused.
const std::string escaped = "Artifact escaped its base";

using test::expectFailure;

// A base folder with a neighbour outside it and links of every kind inside it.
class Containment : public ::testing::Test {
  protected:
    // Builds the tree anew for each test. Nothing here creates a file, so the tests name paths
    // such as in/x.json whose last piece does not exist, and contained has to cope with that.
    void SetUp() override {
        fs::create_directories(base / "sub");
        fs::create_directories(outside);
        fs::create_directory_symlink(outside, base / "out");
        // The target is relative, so it is read from the folder that holds the link and leads to
        // base/sub.
        fs::create_directory_symlink("sub", base / "in");
        fs::create_directory_symlink(base, base / "self");
        // Together with the next link this makes a path of three hops: chain to hop1, hop1 to out,
        // out to the outside folder. Looking only at the first target would find hop1, which lies
        // inside the base.
        fs::create_symlink(base / "out", base / "hop1");
        fs::create_symlink(base / "hop1", base / "chain");
        // The target later.json is never created, so the link exists while what it names does not.
        fs::create_symlink(outside / "later.json", base / "dangling");
        // A link may be made before its target exists, which is what lets two links point at each
        // other.
        fs::create_symlink(base / "loop2", base / "loop1");
        fs::create_symlink(base / "loop1", base / "loop2");
        // Sits beside the base, not in it, and serves as another name for the base itself.
        fs::create_directory_symlink(base, real / "linked-base");
    }

    // Must stay the first member. Members are initialised in the order they are declared: real
    // reads dir.path(), canonical throws if that folder does not exist, and base and outside are
    // then built from real.
    TempDir dir;
    // Resolved, so that expected paths read as the resolved results do.
    const fs::path real = fs::canonical(dir.path());
    const fs::path base = real / "base";
    // A sibling of base, so that a link to it leaves the base while staying in the temporary
    // folder.
    const fs::path outside = real / "outside";
};

// Parent pieces are refused even where they would do no harm: a/../b would end at base/b and
// ../base/a would come back into the base. The rule looks at the pieces and does not work out the
// sum.
TEST_F(Containment, RefusesEmptyAbsoluteAndParentPieces) {
    // The length is given because a constructor reading up to the first NUL would keep only "a",
    // and the case would then test an ordinary valid name.
    const std::string withNul("a\0b", 3);
    for (const std::string& relative :
         {std::string(), std::string("/etc/x"), std::string("a/../b"), std::string(".."), std::string("a/.."),
          std::string("../base/a"), std::string("a//..//b"), withNul}) {
        SCOPED_TRACE(relative);
        expectFailure([&] { LocalLibrary::contained(relative, base); }, "invalid_path", invalidPath);
    }
}

// What is accepted comes back as a resolved path under the base, whether or not the file exists.
TEST_F(Containment, ResolvesInsideTheBase) {
    struct Case {
        const char* relative;
        fs::path expected;
    };
    // Dot pieces, doubled separators and a trailing separator disappear: a/./b/ gives base/a/b.
    // Paths compare piece by piece, and a trailing separator counts as an empty last piece, so a
    // result that kept it would fail here. Three dots are an ordinary name. The case self/sub
    // passes through a link to the base and still ends below it.
    const Case cases[] = {
        {"a/b.json", base / "a/b.json"},    {"./a", base / "a"},   {"a//b", base / "a/b"},
        {"a/./b/", base / "a/b"},           {"...", base / "..."}, {"sub", base / "sub"},
        {"in/x.json", base / "sub/x.json"},  // a link that stays inside is followed
        {"self/sub", base / "sub"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        EXPECT_EQ(LocalLibrary::contained(c.relative, base), c.expected);
    }
    // A base reached through a link is compared in its resolved form.
    EXPECT_EQ(LocalLibrary::contained("sub/x", real / "linked-base"), base / "sub/x");
    // The base need not exist; the path is then joined to it without an error.
    EXPECT_EQ(LocalLibrary::contained("x", real / "missing"), real / "missing/x");
}

// A result must lie strictly below the base. The cases ".", "./" and self end at the base itself,
// out and chain end outside it, and loop1 can not be resolved at all. None of them has a parent
// piece, so they pass the text rules and fail with the second message.
TEST_F(Containment, RefusesWhatResolvesOutsideOrToTheBase) {
    // A dangling link can not be resolved, so where it leads once its target appears is unknown.
    for (const char* relative :
         {".", "./", "self", "out", "out/x.json", "chain/x.json", "dangling", "loop1/x"}) {
        SCOPED_TRACE(relative);
        expectFailure([&] { LocalLibrary::contained(relative, base); }, "invalid_path", escaped);
    }
}

// The recordings root must carry the identity the registry entry claims.
TEST(RecordingFolder, RootIdentityRules) {
    // A row combines three things that decide the outcome: which root is used, what its identity
    // file says and what the meeting claims.
    struct Case {
        const char* description;
        LibraryBuilder::Root root;
        std::optional<std::string> rootOverride;  // relative to <support>, else the builder's root
        std::optional<std::string> identityFile;  // .qivo-library.json content
        // The rootID put in the meeting's registry entry; nullopt stands for an entry that makes
        // no claim.
        std::optional<std::string> claimed;
        const char* code;  // nullptr: the folder is found
        const char* message;
    };
    // Lower case, so the rows that use it pass only if identities are compared without regard to
    // letter case.
    const std::string lowerDefault = "00000000-0000-4000-8000-00000000a0de";
    // The default root is known by its resolved location, so ./Recordings and Recordings/ count as
    // it, and its identity is fixed: a file there naming rootX changes nothing. Another root gets
    // its identity from rootID in .qivo-library.json. Without a usable rootID it matches no claim,
    // not even one of the default identity, while an entry without a claim is accepted. A file
    // that is not JSON is reported as unreadable, not as a mismatch.
    const Case cases[] = {
        {"default root, default identity in lower case", LibraryBuilder::Root::defaultRoot, std::nullopt,
         std::nullopt, lowerDefault, nullptr, nullptr},
        {"default root written with a dot piece", LibraryBuilder::Root::defaultRoot, "./Recordings",
         std::nullopt, lowerDefault, nullptr, nullptr},
        {"default root with a trailing separator", LibraryBuilder::Root::defaultRoot, "Recordings/",
         std::nullopt, lowerDefault, nullptr, nullptr},
        {"default root ignores an identity file", LibraryBuilder::Root::defaultRoot, std::nullopt,
         R"({"rootID":")" + rootX + R"("})", lowerDefault, nullptr, nullptr},
        {"default root, another identity", LibraryBuilder::Root::defaultRoot, std::nullopt, std::nullopt,
         rootX, "root_unavailable", "Recording root does not match the registry"},
        {"default root, no claim", LibraryBuilder::Root::defaultRoot, std::nullopt, std::nullopt,
         std::nullopt, nullptr, nullptr},
        {"custom root without identity file, no claim", LibraryBuilder::Root::custom, std::nullopt,
         std::nullopt, std::nullopt, nullptr, nullptr},
        {"custom root without identity file, a claim", LibraryBuilder::Root::custom, std::nullopt,
         std::nullopt, rootX, "root_unavailable", "Recording root does not match the registry"},
        {"custom root claiming the default identity", LibraryBuilder::Root::custom, std::nullopt,
         std::nullopt, std::string(LocalLibrary::defaultRootID), "root_unavailable",
         "Recording root does not match the registry"},
        {"identity matches in another letter case", LibraryBuilder::Root::custom, std::nullopt,
         R"({"rootID":"c3c3c3c3-0000-4000-8000-0000000000aa"})", rootX, nullptr, nullptr},
        {"identity differs", LibraryBuilder::Root::custom, std::nullopt, R"({"rootID":")" + rootY + R"("})",
         rootX, "root_unavailable", "Recording root does not match the registry"},
        {"identity file without rootID", LibraryBuilder::Root::custom, std::nullopt, R"({"name":"x"})", rootX,
         "root_unavailable", "Recording root does not match the registry"},
        {"identity file not an object", LibraryBuilder::Root::custom, std::nullopt, R"(["x"])", rootX,
         "root_unavailable", "Recording root does not match the registry"},
        {"identity file not JSON", LibraryBuilder::Root::custom, std::nullopt, "{", rootX, "unavailable",
         "Cannot read .qivo-library.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        LibraryBuilder builder(c.root);
        builder.addMeeting({.id = idA, .project = "2024/sync", .rootID = c.claimed});
        // Written only when the row gives text, which keeps a root without the file apart from one
        // whose file lacks rootID.
        if (c.identityFile) builder.recordingFile(".qivo-library.json", *c.identityFile);
        // The override is joined as text, so its dot piece or trailing separator reaches the
        // constructor as written. The two empty sets mean that no project scope applies.
        const LocalLibrary library =
            c.rootOverride
                ? LocalLibrary(builder.support(), builder.support().native() + "/" + *c.rootOverride, {}, {})
                : builder.library();
        // Outside expectFailure on purpose of the check: a root that does not match must not stop
        // the meeting from being found, only its folder from being given.
        const AgentJSON meeting = library.meeting(idA);
        if (c.code == nullptr) {
            EXPECT_EQ(library.recordingFolder(meeting), builder.recordings() / "2024/sync");
        } else {
            expectFailure([&] { library.recordingFolder(meeting); }, c.code, c.message);
        }
    }
}

// The project is checked first as a required string and then as a path below the recordings root,
// so each row shows which of the two steps refuses it.
TEST(RecordingFolder, ProjectMustBeAConfinedString) {
    LibraryBuilder builder;
    const LocalLibrary library = builder.library();
    struct Case {
        AgentJSON project;
        const char* code;
        const char* message;
    };
    // A missing key, an empty string and a number give one and the same error. The single dot is a
    // valid string and a valid piece, but it names the recordings root itself and so counts as an
    // escape.
    const Case cases[] = {
        {AgentJSON(), "invalid_arguments", "Required string: project"},
        {"", "invalid_arguments", "Required string: project"},
        {7, "invalid_arguments", "Required string: project"},
        {"/etc", "invalid_path", "Invalid library artifact path"},
        {"../elsewhere", "invalid_path", "Invalid library artifact path"},
        {".", "invalid_path", "Artifact escaped its base"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.project.text());
        AgentJSON meeting = AgentJSON::object({{"id", idA}});
        // A null project means that the key is left out, so the first row tests a missing key and
        // not a null value.
        if (!c.project.isNull()) meeting.object()->set("project", c.project);
        expectFailure([&] { library.recordingFolder(meeting); }, c.code, c.message);
    }
    // A recording folder that is a link out of the root is refused like any other escape.
    fs::create_directory_symlink(builder.path(), builder.recordings() / "away");
    expectFailure(
        [&] {
            // The entry has neither id nor rootID, so the link is the only reason left to refuse
            // it.
            library.recordingFolder(AgentJSON::object({{"project", "away"}}));
        },
        "invalid_path", "Artifact escaped its base");
}

// With the defaults the entry qualifies for its revision, so a row that passes one different
// argument tests that one condition. The revision is any JSON value, because rows also need text
// and fractions.
AgentJSON artifactEntry(AgentJSON revision, const char* status = "ready", const char* base = "library",
                        const char* role = "transcript", const char* path = "t.json") {
    return AgentJSON::object({
        {"role", role},
        {"revision", std::move(revision)},
        {"location", AgentJSON::object({{"base", base}, {"path", path}})},
        {"status", status},
    });
}

// An entry is chosen when its role is transcript, its revision equals the accepted one, its status
// is ready and its location base is library. All four must hold.
TEST(Artifact, AcceptedTranscriptComesFromTheStore) {
    struct Case {
        const char* description;
        // Kept as JSON so that rows can give a fraction or text where a whole number is needed.
        AgentJSON acceptedRevision;  // null: key left out
        AgentJSON artifacts;         // null: key left out
        const char* path;            // expected path inside Library/<ID>/, or nullptr on failure
        const char* code;
        const char* message;
    };
    // Shared by the rows in which the accepted revision is valid but no entry qualifies for it.
    const char* missing = "Accepted transcript artifact is missing";
    // Entries are tried in array order. With accepted revision 3 and entries for 2, 3 and 3,
    // old.json is passed over and first.json is taken before second.json is looked at. Numbers and
    // text do not match, so "3" is not 3. The accepted revision must itself be whole: 2.5 is
    // refused even though an entry with 2.5 stands beside it.
    const Case cases[] = {
        {"qualifying entry", 3, AgentJSON::array({artifactEntry(3)}), "t.json", nullptr, nullptr},
        {"the first qualifying entry wins", 3,
         AgentJSON::array({artifactEntry(2, "ready", "library", "transcript", "old.json"),
                           artifactEntry(3, "ready", "library", "transcript", "first.json"),
                           artifactEntry(3, "ready", "library", "transcript", "second.json")}),
         "first.json", nullptr, nullptr},
        {"nested path", 3,
         AgentJSON::array({artifactEntry(3, "ready", "library", "transcript", "rev/3/t.json")}),
         "rev/3/t.json", nullptr, nullptr},
        {"another revision", 3, AgentJSON::array({artifactEntry(2)}), nullptr, "unavailable", missing},
        {"revision as text", 3, AgentJSON::array({artifactEntry("3")}), nullptr, "unavailable", missing},
        {"pending", 3, AgentJSON::array({artifactEntry(3, "pending")}), nullptr, "unavailable", missing},
        {"recordings base", 3, AgentJSON::array({artifactEntry(3, "ready", "recordings")}), nullptr,
         "unavailable", missing},
        {"summary role", 3, AgentJSON::array({artifactEntry(3, "ready", "library", "summary")}), nullptr,
         "unavailable", missing},
        {"empty location", 3,
         AgentJSON::array({AgentJSON::object(
             {{"role", "transcript"}, {"revision", 3}, {"location", JSONObject()}, {"status", "ready"}})}),
         nullptr, "unavailable", missing},
        {"artifacts not an array", 3, AgentJSON::object({{"0", artifactEntry(3)}}), nullptr, "unavailable",
         missing},
        {"no artifacts", 3, AgentJSON(), nullptr, "unavailable", missing},
        {"no accepted revision", AgentJSON(), AgentJSON::array({artifactEntry(3)}), nullptr, "unavailable",
         "No accepted transcript revision"},
        {"accepted revision not whole", 2.5, AgentJSON::array({artifactEntry(2.5)}), nullptr, "unavailable",
         "No accepted transcript revision"},
        {"accepted revision as text", "3", AgentJSON::array({artifactEntry(3)}), nullptr, "unavailable",
         "No accepted transcript revision"},
        // The path plays no part in the choice: a chosen entry without one fails, no later entry is tried.
        {"chosen entry without a path", 3,
         AgentJSON::array({AgentJSON::object({{"role", "transcript"},
                                              {"revision", 3},
                                              {"location", AgentJSON::object({{"base", "library"}})},
                                              {"status", "ready"}}),
                           artifactEntry(3)}),
         nullptr, "invalid_arguments", "Required string: path"},
        {"path climbing out", 3,
         AgentJSON::array({artifactEntry(3, "ready", "library", "transcript", "../x.json")}), nullptr,
         "invalid_path", "Invalid library artifact path"},
        {"path naming the store folder", 3,
         AgentJSON::array({artifactEntry(3, "ready", "library", "transcript", "./")}), nullptr,
         "invalid_path", "Artifact escaped its base"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        LibraryBuilder builder;
        builder.addMeeting({.id = idA});
        // The keys are added after the meeting exists, and a null leaves the key out, so the rows
        // for missing keys see an entry that lacks them.
        builder.updateEntry(idA, [&](JSONObject& e) {
            if (!c.acceptedRevision.isNull()) e.set("acceptedRevision", c.acceptedRevision);
            if (!c.artifacts.isNull()) e.set("artifacts", c.artifacts);
        });
        const LocalLibrary library = builder.library();
        const AgentJSON meeting = library.meeting(idA);
        if (c.path != nullptr) {
            // The test writes no transcript file, so artifact answers where the file belongs and
            // does not depend on its presence.
            EXPECT_EQ(library.artifact(meeting, "transcript"), builder.support() / "Library" / idA / c.path);
        } else {
            expectFailure([&] { library.artifact(meeting, "transcript"); }, c.code, c.message);
        }
    }
}

// The ID names a folder, so its spelling matters: the registry holds it in lower case, yet the
// store path must use the upper-case form.
TEST(Artifact, StoreFolderUsesTheCanonicalID) {
    LibraryBuilder builder;
    builder.addMeeting({.id = "0f8fad5b-d9cb-469f-a165-70867728950e"});
    // Gives the meeting what artifact needs for a transcript, an accepted revision and a ready
    // entry; the file is transcript.json.
    builder.storeTranscript("0f8fad5b-d9cb-469f-a165-70867728950e", 1, "{}");
    const LocalLibrary library = builder.library();
    const AgentJSON meeting = library.meeting(idA);
    EXPECT_EQ(library.artifact(meeting, "transcript"),
              builder.support() / "Library" / idA / "transcript.json");

    // The entry has no accepted revision either, so this error shows that the ID is checked before
    // the artifacts are.
    expectFailure(
        [&] {
            library.artifact(AgentJSON::object({{"id", "not-a-uuid"}}), "transcript");
        },
        "invalid_arguments", "Invalid UUID: id");
    // A summary path does not contain the ID, but the ID is still required, and it is asked for
    // before project and fileName, which are missing too.
    expectFailure(
        [&] {
            library.artifact(AgentJSON::object({{"title", "x"}}), "summary");
        },
        "invalid_arguments", "Required string: id");

    // The store itself moved out of the support folder by a link.
    fs::rename(builder.support() / "Library", builder.path() / "Library");
    // Works only after the rename above has freed the name. The path now reads as before but leads
    // out of the support folder. A base that is itself a link would be accepted, as the
    // containment tests show, so this refusal needs the Library folder to be checked against the
    // support folder.
    fs::create_directory_symlink(builder.path() / "Library", builder.support() / "Library");
    expectFailure([&] { library.artifact(meeting, "transcript"); }, "invalid_path",
                  "Artifact escaped its base");
}

// Files other than a stored transcript are named from the recording: the last extension is dropped
// and an ending chosen by the role is added, in the meeting's recording folder.
TEST(Artifact, SidecarsSitBesideTheRecording) {
    struct Case {
        const char* description;
        bool storeInUse;  // library.json rather than metadata.json
        const char* fileName;
        const char* role;
        const char* expected;  // file name in the recording folder
    };
    // For talk.v2.m4a only .m4a is dropped, giving talk.v2.summary.json. For audio/talk.m4a the
    // folder part is dropped as well. The live draft ends in .transcript.jsonl, which keeps it
    // apart from the finished .transcript.json. The transcript row needs metadata.json, since with
    // library.json that role is looked up in the store.
    const Case cases[] = {
        {"summary even when the store is in use", true, "talk.m4a", "summary", "talk.summary.json"},
        {"speakers", true, "talk.m4a", "speakers", "talk.speakers.json"},
        {"live draft", true, "talk.m4a", "liveDraft", "talk.transcript.jsonl"},
        {"transcript without the store", false, "talk.m4a", "transcript", "talk.transcript.json"},
        {"only the last extension goes", false, "talk.v2.m4a", "summary", "talk.v2.summary.json"},
        {"no extension", false, "talk", "speakers", "talk.speakers.json"},
        {"audio in a subfolder: the sidecar stays in the folder", false, "audio/talk.m4a", "summary",
         "talk.summary.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        LibraryBuilder builder;
        // Switches the registry to metadata.json, which is what makes a transcript a sidecar.
        if (!c.storeInUse) builder.registryFile(LibraryBuilder::Registry::metadata);
        builder.addMeeting({.id = idA, .project = "2024/sync", .fileName = c.fileName});
        const LocalLibrary library = builder.library();
        EXPECT_EQ(library.artifact(library.meeting(idA), c.role),
                  builder.recordings() / "2024/sync" / c.expected);
    }

    LibraryBuilder builder;
    const LocalLibrary library = builder.library();
    // Has a valid id and project, so the missing fileName is the first thing that can fail.
    const AgentJSON base = AgentJSON::object({{"id", idA}, {"project", "p"}});
    expectFailure([&] { library.artifact(base, "summary"); }, "invalid_arguments",
                  "Required string: fileName");
    AgentJSON climbing = base;
    // Only the last piece of the name would end up in the sidecar, yet the whole name must pass
    // the path rules, so a parent piece is refused and not just cut off.
    climbing.object()->set("fileName", "../talk.m4a");
    expectFailure([&] { library.artifact(climbing, "summary"); }, "invalid_path",
                  "Invalid library artifact path");
}

}  // namespace
}  // namespace qivo
