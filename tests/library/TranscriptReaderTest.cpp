/*
 * Runs the same transcript bytes through two readers, LocalLibrary::transcript, which returns a
 * whole JSON tree, and TranscriptReader, which gives access segment by segment, and demands the
 * same values or the same failure from both. Each side's result is reduced to an Outcome of a
 * failure text or a value in one common row layout, so a plain comparison covers content and
 * errors alike. The fixture rewrites the transcript on disk for each input and then looks the
 * meeting up anew. Two further tests use TranscriptReader alone: one changes the registry between
 * reads that reuse an old meeting entry, the other checks what a document gives after a read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <typeinfo>

#include "fixtures/DamagedCopies.h"
#include "fixtures/ExpectFailure.h"
#include "fixtures/Identifiers.h"
#include "fixtures/LibraryBuilder.h"
#include "json/AgentFailure.h"
#include "library/LocalLibrary.h"
#include "library/TranscriptReader.h"

namespace qivo {
namespace {

namespace fs = std::filesystem;
using test::expectFailure;
using test::LibraryBuilder;

const std::string idA = test::meetingA;

// What one reader made of a document: the failure (kind, code, message) or the values seen.
struct Outcome {
    // Empty when the reader succeeded; otherwise value stays default-constructed and this text is
    // what gets compared.
    std::string failure;
    AgentJSON value;
};

// The kind goes in front of the message, so two different exception types with the same wording
// still compare as different. ReadFaults relies on the "system_error" prefix.
std::string describe(const std::exception& error) {
    if (const auto* failure = dynamic_cast<const AgentFailure*>(&error)) {
        return "AgentFailure " + failure->code() + " " + failure->message();
    }
    if (dynamic_cast<const JSONParseError*>(&error) != nullptr)
        return std::string("JSONParseError ") + error.what();
    if (dynamic_cast<const std::system_error*>(&error) != nullptr)
        return std::string("system_error ") + error.what();
    return std::string("other ") + error.what();
}

// The tree reader's view: the segments without "words", their words, text and speaker, the digest.
Outcome throughTree(const LocalLibrary& library, const AgentJSON& meeting) {
    try {
        const AgentJSON result = library.transcript(meeting);
        JSONArray rows;
        for (const AgentJSON& segment : *result["document"]["segments"].array()) {
            AgentJSON row = segment;
            // Segments need not be objects: the sample holds 7 and "odd", which have no fields to
            // erase and go into the row unchanged.
            if (JSONObject* fields = row.object()) fields->erase("words");
            // Text or a speaker that is not a string becomes "" or null here, to match the
            // reader's defaults. In the sample's second segment the last "text" is 3, so this
            // column is "" while the row itself still holds 3.
            rows.push_back(
                AgentJSON::array({row, segment["words"], segment["text"].string() ? segment["text"] : "",
                                  segment["speaker"].string() ? segment["speaker"] : AgentJSON()}));
        }
        return {"", AgentJSON::object({{"rows", rows}, {"revision", result["revision"]}})};
    } catch (const std::exception& error) {
        return {describe(error), {}};
    }
}

Outcome throughReader(TranscriptReader& reader, const AgentJSON& meeting) {
    try {
        // The document is a reference that lasts only until the next read, so the rows take copies
        // such as std::string(segment.text) before this function returns.
        const TranscriptDocument& document = reader.read(meeting);
        JSONArray rows;
        for (std::size_t i = 0; i < document.size(); ++i) {
            const TranscriptDocument::Segment& segment = document[i];
            rows.push_back(AgentJSON::array({document.withoutWords(i), document.member(i, "words"),
                                             std::string(segment.text),
                                             segment.hasSpeaker ? AgentJSON(segment.speaker) : AgentJSON()}));
            // The row can't tell a missing text from an empty one, as both show as "", so hasText
            // is checked against the raw member here.
            EXPECT_EQ(segment.hasText, document.member(i, "text").string() != nullptr);
        }
        return {"", AgentJSON::object({{"rows", rows}, {"revision", document.revision()}})};
    } catch (const std::exception& error) {
        return {describe(error), {}};
    }
}

class Differential : public ::testing::Test {
  protected:
    // The default initialisers of library and reader run before this body, so both exist before
    // the meeting does. The tests therefore depend on lookups seeing what was written to disk
    // later.
    Differential() {
        builder.addMeeting({.id = idA});
        file = builder.storeTranscript(idA, 1, "{}");
    }

    // Both readers on the same bytes, with the same result. Values compare by their canonical text
    // as well, so that -0 against 0 or a reordered member would show.
    void expectSame(const std::string& bytes) {
        builder.supportFile("Library/" + idA + "/transcript.json", bytes);
        expectSameNow(bytes);
    }
    // Returns the failure both gave.
    std::string expectSameNow(const std::string& bytes = {}) {
        // Looked up once and handed to both readers, so a difference between them can only come
        // from how they read.
        const AgentJSON meeting = library.meeting(idA);
        const Outcome tree = throughTree(library, meeting);
        const Outcome fast = throughReader(reader, meeting);
        EXPECT_EQ(fast.failure, tree.failure) << bytes;
        EXPECT_EQ(fast.value.text(), tree.value.text()) << bytes;
        // When both accepted the bytes this is empty; a caller can then tell agreement on a value
        // from agreement on a refusal.
        return tree.failure;
    }

    // Declaration order matters: library is built from builder and reader from library, and
    // members are initialised in this order.
    LibraryBuilder builder;
    fs::path file;
    LocalLibrary library = builder.library();
    TranscriptReader reader{library};
};

// Packs the awkward shapes into one document: escapes next to raw UTF-8, numbers and literals
// nested in "words", repeated "speaker" and "text" keys, segments that are not objects, a segment
// with its own "segments" key, and a root key that merely starts with "segments".
const std::string sample =
    R"({"schemaVersion":1,"language":"ru","segments":[)"
    R"({"startTime":0.5,"endTime":2.25,"speaker":"remote.1","text":"Привет, \"мир\" \u00e9\n","lane":"others",)"
    R"("words":[{"w":"Привет","s":0.5,"c":0.97},{"w":"мир","s":1,"e":-2.5e3,"n":null,"t":true,"f":false}]},)"
    R"({"text":"second","speaker":"me","speaker":"nearby","text":3,"words":[[[]],{}],"isGap":false},)"
    R"(7,"odd",{"segments":[]}],"segments_":{}})";

TEST_F(Differential, AcceptsAndRefusesWhatTheTreeDoes) {
    // Positions matter, because the last loop picks entries by index: 0 is the sample, 1 the
    // repeated "segments" key, 6 and 7 the integers beyond 64 bits, 9 the negative zeros and
    // 1e-400. A case inserted in front of these shifts them.
    const std::string cases[] = {
        sample,
        // Duplicate keys: the last one wins, at the root and inside segments.
        R"({"segments":{},"schemaVersion":1,"segments":[{"text":"a","text":"b"}]})",
        R"({"schemaVersion":1,"segments":[],"schemaVersion":2})",
        R"({"schemaVersion":1.0,"segments":[]})",
        R"({"schemaVersion":1e0,"segments":[]})",
        R"({"schemaVersion":true,"segments":[]})",
        // Numbers beyond what 64 bits hold, out of range, negative zero, inside the word arrays.
        R"({"schemaVersion":1,"segments":[{"words":[123456789012345678901234567890],"text":"x"}]})",
        R"({"schemaVersion":1,"segments":[{"words":[-92233720368547758090],"startTime":18446744073709551615}]})",
        R"({"schemaVersion":1,"segments":[{"words":[1e400]}]})",
        R"({"schemaVersion":1,"segments":[{"words":[-0, -0.0, 1e-400, 9007199254740993]}]})",
        // Malformed content where the scan does not otherwise look.
        R"({"schemaVersion":1,"segments":[{"text":"a","words":[1 2]}]})",
        R"({"schemaVersion":1,"segments":[{"text":"a","words":[nul]}]})",
        R"({"schemaVersion":1,"segments":[{"text":"a","words":["\x"]}]})",
        R"({"schemaVersion":1,"segments":[{"text":"a","words":["\ud800"]}]})",
        R"({"schemaVersion":1,"segments":[{"text":"a","words":[01]}]})",
        R"({"schemaVersion":1,"segments":[{"text":"a","words":{"a"}}]})",
        "{\"schemaVersion\":1,\"segments\":[{\"text\":\"a\",\"words\":[\"\t\"]}]}",
        "{\"schemaVersion\":1,\"segments\":[{\"text\":\"a\",\"words\":[\"\xff\"]}]}",
        "{\"schemaVersion\":1,\"segments\":[{\"text\":\"a\xc3\"}]}",
        // Roots and what follows them.
        R"({"schemaVersion":1,"segments":[]} {})",
        R"({"schemaVersion":1,"segments":[]},1)",
        R"({"schemaVersion":1,"segments":[]}])",
        R"(1,2)",
        R"([])",
        R"("text")",
        R"(null)",
        R"(falsex)",
        "",
        " \n ",
        "\xef\xbb\xbf{}",
    };
    for (const std::string& bytes : cases) expectSame(bytes);
    // The sample and the big integers are read, not refused.
    for (std::size_t accepted : {0, 1, 6, 7, 9}) {
        builder.supportFile("Library/" + idA + "/transcript.json", cases[accepted]);
        EXPECT_EQ(expectSameNow(cases[accepted]), "");
    }
}

// The four depths straddle the limit. The test does not say which of them is refused, only that
// both readers draw the line at the same place.
TEST_F(Differential, NestingUpToTheLimit) {
    for (std::size_t depth :
         {AgentJSON::maxDepth - 2, AgentJSON::maxDepth - 1, AgentJSON::maxDepth, AgentJSON::maxDepth + 1}) {
        SCOPED_TRACE(depth);
        // The root object and the segments array are two levels, the words nest inside them.
        const std::size_t inner = depth - 3;
        // The segment's own object is the third level, so the deepest array sits exactly at depth:
        // for a depth of 10, seven arrays lie under three outer levels.
        expectSame(R"({"schemaVersion":1,"segments":[{"words":)" + std::string(inner, '[') +
                   std::string(inner, ']') + "}]}");
    }
}

// Every truncation and a set of one-byte damages of a real-looking document.
TEST_F(Differential, DamagedDocuments) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the NUL at the end of the set; a view made from a plain char pointer
    // would stop in front of it.
    test::forEachDamagedCopy(sample, "{}[],:\"\\x0-e \x80\0"sv,
                             [this](const std::string& bytes) { expectSame(bytes); });
}

TEST_F(Differential, ReadFaults) {
    fs::remove(file);
    // rfind with position 0 is a prefix test. The full messages have already been compared inside
    // expectSameNow.
    EXPECT_EQ(expectSameNow().rfind("system_error", 0), 0u);
    // Nothing ever writes to this FIFO, so a reader that opened it in blocking mode would hang
    // here instead of failing.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(expectSameNow().rfind("system_error", 0), 0u);
}

TEST(TranscriptReader, TheRegistryGuardSeesEveryChange) {
    LibraryBuilder builder;
    builder.addMeeting({.id = idA});
    // Each revision gets a file name of its own, so storing revision 4 later does not overwrite
    // r3.json and the refusal has to come from the registry.
    builder.storeTranscript(idA, 3, R"({"schemaVersion":1,"segments":[]})", "r3.json");
    const LocalLibrary library = builder.library();
    TranscriptReader reader(library);
    // This entry is deliberately kept and reused: each later read compares an ageing entry for
    // revision 3 with the registry as it stands at that moment.
    const AgentJSON meeting = library.meeting(idA);
    EXPECT_EQ(reader.read(meeting).size(), 0u);
    // The same bytes written again, then other bytes that say the same.
    builder.writeRegistry();
    EXPECT_EQ(reader.read(meeting).size(), 0u);
    // A changed title alters the registry's bytes but not the accepted transcript, so the old
    // entry must still be good.
    builder.updateEntry(idA, [](JSONObject& e) { e.set("title", "Renamed"); });
    EXPECT_EQ(reader.read(meeting).size(), 0u);

    builder.storeTranscript(idA, 4, R"({"schemaVersion":1,"segments":[]})", "r4.json");
    expectFailure([&] { reader.read(meeting); }, "snapshot_changed", "Accepted transcript changed; retry");
    // A fresh lookup carries revision 4, and the same reader works again after its failure.
    EXPECT_EQ(reader.read(library.meeting(idA)).size(), 0u);

    // The old entry now differs in revision as well, yet the answer is not_found: a meeting that
    // is unavailable is reported ahead of a changed snapshot.
    builder.updateEntry(idA, [](JSONObject& e) { e.set("pendingOperation", "delete"); });
    expectFailure([&] { reader.read(meeting); }, "not_found", "Meeting unavailable in this connection");
    // Cut-off JSON and well-formed JSON in an unsupported format give different codes, so a caller
    // can tell them apart.
    builder.supportFile("library.json", "{");
    expectFailure([&] { reader.read(meeting); }, "unavailable", "Cannot read library.json");
    builder.supportFile("library.json", R"({"version":5,"recordings":[]})");
    expectFailure([&] { reader.read(meeting); }, "unsupported_format", "Unsupported recordings registry");
}

TEST(TranscriptReader, ValuesLiveUntilTheNextRead) {
    LibraryBuilder builder;
    builder.addMeeting({.id = idA});
    const std::string text =
        R"({"schemaVersion":1,"segments":[{"text":"hello","speaker":"me","words":[1]}]})";
    builder.storeTranscript(idA, 1, text);
    const LocalLibrary library = builder.library();
    TranscriptReader reader(library);
    const TranscriptDocument& document = reader.read(library.meeting(idA));
    ASSERT_EQ(document.size(), 1u);
    EXPECT_EQ(document[0].text, "hello");
    EXPECT_EQ(document[0].speaker, "me");
    EXPECT_EQ(document.withoutWords(0), AgentJSON::decode(R"({"text":"hello","speaker":"me"})"));
    EXPECT_EQ(document.member(0, "words"), AgentJSON::array({1}));
    // The revision is the digest of the file's exact bytes, not of the parsed value, so other
    // spacing would give another revision.
    EXPECT_EQ(document.revision(), hash(text));
    EXPECT_EQ(document.bytes(), text);
}

}  // namespace
}  // namespace qivo
