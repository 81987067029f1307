#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fixtures/DamagedCopies.h"
#include "fixtures/Identifiers.h"
#include "fixtures/LibraryBuilder.h"
#include "json/AgentFailure.h"
#include "library/LocalLibrary.h"
#include "library/SearchTranscriptReader.h"
#include "library/TranscriptReader.h"
#include "transcript/AgentParticipants.h"

namespace qivo {
namespace {

namespace fs = std::filesystem;
using test::LibraryBuilder;

const std::string idA = test::meetingA;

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

// What a hit's row takes of segment i: its resolved speaker and its times. The search reader gives
// them from its spans, the transcript reader from the segment as a value.
AgentJSON hitColumns(const SearchTranscript& document, std::size_t i) {
    const SearchTranscript::HitFields fields = document.hitFields(i);
    const AgentParticipants::Speaker speaker =
        AgentParticipants::Directory().resolve(fields.speaker, fields.onMe, fields.gap);
    return AgentJSON::array({std::string(speaker.key()),
                             std::string(AgentParticipants::identityText(speaker.identity())), fields.start,
                             fields.end});
}
AgentJSON hitColumns(const TranscriptDocument& document, std::size_t i) {
    const AgentJSON row = document.withoutWords(i);
    const AgentParticipants::Speaker speaker = AgentParticipants::Directory().resolve(row);
    return AgentJSON::array({std::string(speaker.key()),
                             std::string(AgentParticipants::identityText(speaker.identity())),
                             row["startTime"], row["endTime"]});
}

// What search takes from a document: each segment's text and speaker as the hot loop sees them, its
// row and columns for a hit, and the digest; or the failure.
template <typename Document>
AgentJSON seen(const Document& document) {
    JSONArray rows;
    for (std::size_t i = 0; i < document.size(); ++i) {
        const auto segment = document[i];
        rows.push_back(AgentJSON::array({std::string(segment.text), segment.hasText,
                                         segment.hasSpeaker ? AgentJSON(segment.speaker) : AgentJSON(),
                                         document.withoutWords(i), hitColumns(document, i)}));
        EXPECT_TRUE(segment.hasText || segment.text.empty());
    }
    return AgentJSON::object({{"rows", rows}, {"revision", document.revision()}});
}

// Who decided a document the one-pass reader read.
enum class By { walk, handover, either };

class SearchReader : public ::testing::Test {
  protected:
    SearchReader() {
        builder.addMeeting({.id = idA});
        builder.storeTranscript(idA, 1, "{}");
    }

    // Both readers on the same bytes, with the same outcome (values compared by their canonical
    // text, so that -0 against 0 or a reordered member shows). Returns the failure.
    std::string expectSame(const std::string& bytes, By by = By::either) {
        builder.supportFile("Library/" + idA + "/transcript.json", bytes);
        const AgentJSON meeting = library.meeting(idA);
        std::string treeFailure;
        std::string fastFailure;
        AgentJSON tree;
        AgentJSON fast;
        try {
            tree = seen(reference.readUnguarded(meeting));
        } catch (const std::exception& error) {
            treeFailure = describe(error);
        }
        try {
            const SearchTranscript& document = reader.readUnguarded(meeting);
            fast = seen(document);
            if (by != By::either) {
                EXPECT_EQ(document.handedOver(), by == By::handover) << bytes;
            }
        } catch (const std::exception& error) {
            fastFailure = describe(error);
        }
        EXPECT_EQ(fastFailure, treeFailure) << bytes;
        EXPECT_EQ(fast.text(), tree.text()) << bytes;
        return treeFailure;
    }

    LibraryBuilder builder;
    LocalLibrary library = builder.library();
    TranscriptReader reference{library};
    SearchTranscriptReader reader{library};
};

const std::string sample =
    R"({"schemaVersion":1,"language":"ru","segments":[)"
    R"({"startTime":0.5,"endTime":2.25,"speaker":"remote.1","text":"Привет, \"мир\" \u00e9\n","lane":"others",)"
    R"("words":[{"w":"Привет","s":0.5,"c":0.97},{"w":"мир","s":1,"e":-2.5e3,"n":null,"t":true,"f":false}]},)"
    R"({"text":"second","speaker":"me","speaker":"nearby","text":3,"words":[[[]],{}],"isGap":false},)"
    R"(7,"odd",{"segments":[]}],"segments_":{}})";

std::string withSegments(const std::string& segments) {
    return R"({"schemaVersion":1,"segments":[)" + segments + "]}";
}

// Documents the walk reads itself: every accepted one of these must come out as the tree reads it.
std::vector<std::string> plainDocuments() {
    return {
        sample,
        withSegments(""),
        R"( {"segments" : [ ] , "schemaVersion" : 1 } )",
        // Duplicate keys: the last one wins, at the root and inside segments, strings or not.
        R"({"segments":{},"schemaVersion":1,"segments":[{"text":"a","text":"b"}]})",
        withSegments(R"({"text":"a","speaker":"x","text":null,"speaker":["y"]},{"text":[],"text":"c"})"),
        // Escapes in texts, speakers and keys: a key spelt with an escape is that key.
        withSegments(R"({"te\u0078t":"a\/b\\c\"d\b\f\n\r\t","speaker":"n\u0065arby"})"),
        withSegments(R"({"text":"\u00e9\u20AC\ud83d\ude00\u0000 end","speaker":"\uD83D\uDE00"})"),
        withSegments(R"({"text":"plain","words":[{"w":"\"q\""},"\\"]},{"text":"\\\\","speaker":"\""})"),
        // Numbers of every plain shape, inside word arrays and as members.
        withSegments(R"({"text":"n","words":[0,-0,-0.0,1.5e-3,2E+10,-123456789012345678,1e250,0.5E-250]})"),
        // Raw UTF-8 and a byte order mark inside strings.
        withSegments("{\"text\":\"\xef\xbb\xbf日本語 \xf0\x9f\x98\x80\",\"speaker\":\"\xc3\xa9\"}"),
        // The word array first, last, alone, twice, spelt with an escape, amid white space: a hit's
        // row is the segment without any of them.
        withSegments(
            R"({"words":[1],"text":"a"},{"text":"b","words":{"x":[2]}},{"words":[]},{"words":1,"words":2})"),
        withSegments(
            R"({"wo\u0072ds":[3],"text":"c","x":{"words":4}} , { "text" : "d" , "words" : [ 5 ] , "y" : 6 })"),
        // Segments that are not objects count, with no text.
        withSegments(R"(1,"text",null,[{"text":"inner"}],{})"),
        // What resolves a speaker and the times, of every kind, repeated, spelt with escapes: the
        // last member of a key counts.
        withSegments(R"({"lane":"me","isGap":true,"startTime":1.5e1,"endTime":-0},{"lane":"m\u0065"},)"
                     R"({"lane":"me","lane":"others","isGap":true,"isGap":"true"},{"lane":["me"],"isGap":1},)"
                     R"({"st\u0061rtTime":2,"startTime":null,"endTime":{"a":1},"endTime":0.10},)"
                     R"({"startTime":"1","endTime":[2]},{"startTime":{},"startTime":3,"isG\u0061p":true})"),
        // A key inside a member's value that is spelt with an escape names no member of the segment.
        withSegments(R"({"\u0078xxxx":{"w\u006frds":1},"text":"t"},{"isG\u0061p":{"w\u006frds":0}})"),
    };
}

TEST_F(SearchReader, ReadsPlainDocumentsInOnePass) {
    for (const std::string& bytes : plainDocuments()) EXPECT_EQ(expectSame(bytes, By::walk), "") << bytes;
}

// Documents whose format is wrong in a document the parser accepts: refused by the walk alone.
TEST_F(SearchReader, RefusesUnsupportedFormats) {
    const std::string cases[] = {
        R"({"segments":[]})",
        R"({"schemaVersion":1})",
        R"({"schemaVersion":1,"segments":{}})",
        R"({"schemaVersion":"1","segments":[]})",
        R"({"schemaVersion":true,"segments":[]})",
        R"({"schemaVersion":1,"segments":[],"segments":7})",
        R"([])",
        R"("text")",
        R"(null)",
        R"(12)",
        R"({})",
    };
    for (const std::string& bytes : cases) {
        EXPECT_EQ(expectSame(bytes), "AgentFailure unsupported_format Unsupported transcript") << bytes;
    }
}

// Damage anywhere, where the walk does not otherwise look, and documents only the transcript reader
// is sure of.
std::vector<std::string> damagedDocuments() {
    return {
        // Bad UTF-8 in a skipped word, a key, a text, outside any string.
        withSegments("{\"text\":\"a\",\"words\":[\"\xff\"]}"),
        withSegments("{\"te\xc3\":\"a\"}"),
        withSegments("{\"text\":\"a\xc3\"}"),
        withSegments("{\"text\":\"\xed\xa0\x80\"}"),
        withSegments("{\"text\":\"a\"}\xc3\xa9"),
        // Bad numbers and literals in skipped values.
        withSegments(R"({"text":"a","words":[01]})"),
        withSegments(R"({"text":"a","words":[1.]})"),
        withSegments(R"({"text":"a","words":[.5]})"),
        withSegments(R"({"text":"a","words":[-]})"),
        withSegments(R"({"text":"a","words":[+1]})"),
        withSegments(R"({"text":"a","words":[1e]})"),
        withSegments(R"({"text":"a","words":[1e+]})"),
        withSegments(R"({"text":"a","words":[0x10]})"),
        withSegments(R"({"text":"a","words":[NaN,Infinity]})"),
        withSegments(R"({"text":"a","words":[tru]})"),
        withSegments(R"({"text":"a","words":[truex]})"),
        withSegments(R"({"text":"a","words":[nul]})"),
        withSegments(R"({"text":"a","words":[True]})"),
        withSegments(R"({"text":"a","words":[1 2]})"),
        withSegments(R"({"text":"a","words":[1"b"]})"),
        withSegments(R"({"text":"a""b"})"),
        withSegments(R"({"text":"a"x})"),
        // Trailing and missing commas, colons and closers.
        withSegments(R"({"text":"a","words":[1,]})"),
        withSegments(R"({"text":"a",})"),
        withSegments(R"({"text":"a"},)"),
        R"({"schemaVersion":1,"segments":[],})",
        withSegments(R"({"text" "a"})"),
        withSegments(R"({"text":"a","words":{"a"}})"),
        withSegments(R"({"text":"a","words":{"a":1,2:3}})"),
        withSegments(R"({"text":"a","words":[}})"),
        withSegments(R"({"text":"a")"),
        // Escapes simdjson refuses, or that only the tree reader reads.
        withSegments(R"({"text":"\x"})"),
        withSegments(R"({"text":"\u12"})"),
        withSegments(R"({"text":"\u12G4"})"),
        withSegments(R"({"text":"\ud800"})"),
        withSegments(R"({"text":"\udc00"})"),
        withSegments(R"({"text":"\ud800\u0041"})"),
        withSegments(R"({"text":"\ud800\ud800"})"),
        withSegments(R"({"text":"a","words":["\ud800x"]})"),
        withSegments(R"({"te\ud800xt":"a"})"),
        // Control characters inside strings.
        withSegments("{\"text\":\"a\tb\"}"),
        withSegments("{\"text\":\"a\nb\"}"),
        withSegments(std::string("{\"text\":\"a\0b\"}", 15)),
        withSegments("{\"sp\x01\":\"a\"}"),
        // Numbers beyond 64 bits or the double range, long exponents, an exotic version.
        withSegments(R"({"text":"a","words":[123456789012345678901234567890]})"),
        withSegments(R"({"text":"a","startTime":18446744073709551615,"endTime":-9223372036854775808})"),
        withSegments(R"({"text":"a","words":[1e400,-1e400]})"),
        withSegments(R"({"text":"a","words":[1e-400,1e00000000000000000001,9007199254740993]})"),
        withSegments(R"({"text":"a","startTime":1.00000000000000000000000000000000000000001})"),
        R"({"schemaVersion":1.0,"segments":[{"text":"a"}]})",
        R"({"schemaVersion":1e0,"segments":[]})",
        R"({"schemaVersion":2,"segments":[]})",
        R"({"schemaVersion":-0,"segments":[]})",
        // Roots and what follows them; the byte order mark and empty or blank files.
        R"({"schemaVersion":1,"segments":[]} {})",
        R"({"schemaVersion":1,"segments":[]},1)",
        R"({"schemaVersion":1,"segments":[]}])",
        R"({"schemaVersion":1,"segments":[]}x)",
        R"(1,2)",
        R"(falsex)",
        "\xef\xbb\xbf{\"schemaVersion\":1,\"segments\":[]}",
        "",
        " \n ",
        "\"",
        "\\",
    };
}

TEST_F(SearchReader, DamagedAndUnusualDocumentsGetTheTreeReadersVerdict) {
    for (const std::string& bytes : damagedDocuments()) expectSame(bytes);
}

// The first stage of every kernel this CPU runs indexes the bytes as the walk expects: the tables
// and every cut of the sample give the tree reader's verdicts under each of them.
TEST_F(SearchReader, EveryKernelIndexesAlike) {
    simdjson::internal::atomic_ptr<const simdjson::implementation>& active =
        simdjson::get_active_implementation();
    const simdjson::implementation* chosen = active;
    std::size_t kernels = 0;
    for (const simdjson::implementation* kernel : simdjson::get_available_implementations()) {
        if (!kernel->supported_by_runtime_system()) continue;
        SCOPED_TRACE(kernel->name());
        ++kernels;
        active = kernel;
        for (const std::string& bytes : plainDocuments()) EXPECT_EQ(expectSame(bytes, By::walk), "") << bytes;
        for (const std::string& bytes : damagedDocuments()) expectSame(bytes);
        for (std::size_t cut = 0; cut < sample.size(); ++cut) expectSame(sample.substr(0, cut));
    }
    active = chosen;
    EXPECT_GE(kernels, 2u);
}

TEST_F(SearchReader, NestingAroundBothLimits) {
    for (std::size_t depth :
         {std::size_t{997}, std::size_t{998}, std::size_t{999}, std::size_t{1000}, std::size_t{1001},
          AgentJSON::maxDepth - 1, AgentJSON::maxDepth, AgentJSON::maxDepth + 1, AgentJSON::maxDepth + 2}) {
        SCOPED_TRACE(depth);
        // The root object, the segments array and a segment are three levels; the words nest inside.
        const std::size_t inner = depth - 3;
        const By by = depth <= 999 ? By::walk : By::either;
        expectSame(
            withSegments(R"({"text":"a","words":)" + std::string(inner, '[') + std::string(inner, ']') + "}"),
            by);
        expectSame(withSegments(R"({"text":"a","words":)" + std::string(inner, '[') +
                                std::string(inner - 1, ']') + "}"));
    }
}

// Every truncation and a set of one-byte damages of a real-looking document.
TEST_F(SearchReader, EveryCutAndByteDamage) {
    using namespace std::string_view_literals;
    test::forEachDamagedCopy(sample, "{}[],:\"\\x0-e \x80\0\t"sv,
                             [this](const std::string& bytes) { expectSame(bytes); });
}

TEST_F(SearchReader, ReadFaultsAndOversizedFiles) {
    const std::string path = "Library/" + idA + "/transcript.json";
    const fs::path file = builder.supportFile(path, "{}");
    const AgentJSON meeting = library.meeting(idA);
    fs::remove(file);
    EXPECT_THROW(reader.readUnguarded(meeting), std::system_error);
    EXPECT_THROW(reference.readUnguarded(meeting), std::system_error);
    // A sparse file one byte above the limit: refused before a byte is read.
    builder.supportFile(path, "");
    fs::resize_file(file, LocalLibrary::documentLimit + 1);
    EXPECT_THROW(reader.readUnguarded(meeting), std::system_error);
    EXPECT_THROW(reference.readUnguarded(meeting), std::system_error);
}

// The views of one document stay valid until the next read, the copies of escaped texts too.
TEST_F(SearchReader, ValuesLiveUntilTheNextRead) {
    const std::string text =
        withSegments(R"({"text":"h\u00e9llo","speaker":"me","words":[1]},{"text":"two"})");
    builder.supportFile("Library/" + idA + "/transcript.json", text);
    const SearchTranscript& document = reader.readUnguarded(library.meeting(idA));
    ASSERT_EQ(document.size(), 2u);
    EXPECT_FALSE(document.handedOver());
    EXPECT_EQ(document[1].text, "two");
    EXPECT_EQ(document[0].text, "h\u00e9llo");
    EXPECT_EQ(document[0].speaker, "me");
    EXPECT_EQ(document.withoutWords(0), AgentJSON::decode(R"({"text":"h\u00e9llo","speaker":"me"})"));
    EXPECT_EQ(document.revision(), hash(text));
}

}  // namespace
}  // namespace qivo
