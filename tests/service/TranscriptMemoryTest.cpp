// What one qivo_get_transcript call holds grows with the bytes it reads, a few times over at most,
// whatever the shape of the document: segments that are tiny or not even objects, a speaker name far
// longer than the lines it names, one segment of megabytes. Each shape is read at two sizes; the
// growth of the allocation peak between them is compared with the growth of the files.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fixtures/AllocationPeak.h"
#include "fixtures/JSON.h"
#include "fixtures/LibraryBuilder.h"
#include "json/AgentFailure.h"
#include "json/AgentJSON.h"
#include "service/AgentService.h"

namespace qivo {
namespace {

using test::LibraryBuilder;

const std::string meeting = "0A1B2C3D-0000-4000-8000-00000000000A";

// The files of one shape at one scale.
struct Files {
    std::string transcript;
    std::string speakers;
};

struct Shape {
    const char* name;
    std::function<Files(std::size_t scale)> files;
    std::size_t small;
    std::size_t large;
};

std::string document(const std::string& segments) {
    return R"({"schemaVersion":1,"segments":[)" + segments + "]}";
}

using test::repeated;

const Shape shapes[] = {
    {"segments that are not objects",
     [](std::size_t n) {
         return Files{document(repeated("0", n)), ""};
     },
     20000, 80000},
    {"tiny segments",
     [](std::size_t n) {
         return Files{document(repeated(R"({"text":"a","startTime":1,"endTime":1,"speaker":"group"})", n)),
                      ""};
     },
     4000, 16000},
    {"a long speaker name",
     [](std::size_t n) {
         return Files{
             document(repeated(R"({"text":"hi","startTime":1,"endTime":9,"speaker":"remote.1"})", n)),
             R"({"speakers":{"remote.1":{"name":")" + std::string(20000, 'n') + R"("}}})"};
     },
     200, 800},
    {"one huge segment",
     [](std::size_t n) {
         return Files{document(R"({"text":")" + repeated("word", n) + R"(","startTime":0,"endTime":1})"), ""};
     },
     20000, 80000},
};

struct Measured {
    std::size_t peak;
    std::size_t allocated;
    std::size_t bytes;
};

// The allocation peak and the bytes allocated in all by one call over the shape at a scale, and the
// bytes of its files.
Measured measure(const Shape& shape, std::size_t scale, const std::string& arguments) {
    LibraryBuilder library;
    library.addMeeting({.id = meeting});
    const Files files = shape.files(scale);
    library.storeTranscript(meeting, 1, files.transcript);
    if (!files.speakers.empty()) library.sidecar(meeting, "speakers.json", files.speakers);
    AgentService service(library.library());
    const AgentJSON call = AgentJSON::decode(R"({"meeting_id":")" + meeting + "\"," + arguments + "}");
    service.call("qivo_get_transcript", call, {});
    test::AllocationPeak counted;
    const AgentJSON answer = service.call("qivo_get_transcript", call, {});
    EXPECT_TRUE(answer.object() != nullptr && answer["code"].isNull()) << answer.text().substr(0, 300);
    return {counted.peak(), counted.allocated(), files.transcript.size() + files.speakers.size()};
}

double growth(std::size_t small, std::size_t large, const Measured& a, const Measured& b) {
    return (static_cast<double>(large) - static_cast<double>(small)) / static_cast<double>(b.bytes - a.bytes);
}

// Segment rows: the peak grows with the bytes at most a few times over, and the work done (bytes
// allocated in all, which copying each row's whole segment made grow with the square of one segment)
// in proportion to them.
TEST(TranscriptMemory, SegmentRowsHoldAndCopyWhatTheirBytesCost) {
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const Measured small = measure(shape, shape.small, R"("format":"segments","limit":1)");
        const Measured large = measure(shape, shape.large, R"("format":"segments","limit":1)");
        EXPECT_LE(growth(small.peak, large.peak, small, large), 8.0) << small.peak << " -> " << large.peak;
        // Four times the bytes: about four times the work, sixteen when it grows with the square.
        EXPECT_LE(large.allocated, small.allocated * 2 * (large.bytes / small.bytes))
            << small.allocated << " -> " << large.allocated;
    }
}

// Text pages: realistic tiny segments and one huge segment stay within a few times their bytes.
TEST(TranscriptMemory, TextPagesOfTinyOrHugeSegments) {
    for (const Shape& shape : {shapes[1], shapes[3]}) {
        SCOPED_TRACE(shape.name);
        const Measured small = measure(shape, shape.small, R"("format":"text")");
        const Measured large = measure(shape, shape.large, R"("format":"text")");
        EXPECT_LE(growth(small.peak, large.peak, small, large), 8.0) << small.peak << " -> " << large.peak;
    }
}

// A rendering that would hold more than its bound (eight times the file and 64 MiB) is refused before
// it is made, saying why: a file of half a million segments that are not objects, each a line of its own,
// and a name of 100,000 characters on every one of 2,000 lines.
TEST(TranscriptMemory, TextBeyondItsMemoryBoundIsRefusedAsSuch) {
    const Shape beyond[] = {
        {"segments that are not objects",
         [](std::size_t) {
             return Files{document(repeated("0", 1 << 19)), ""};
         },
         0, 0},
        {"a long speaker name",
         [](std::size_t) {
             return Files{
                 document(repeated(R"({"text":"hi","startTime":1,"endTime":9,"speaker":"remote.1"})", 2000)),
                 R"({"speakers":{"remote.1":{"name":")" + std::string(100000, 'n') + R"("}}})"};
         },
         0, 0},
    };
    for (const Shape& shape : beyond) {
        SCOPED_TRACE(shape.name);
        LibraryBuilder library;
        library.addMeeting({.id = meeting});
        const Files files = shape.files(0);
        library.storeTranscript(meeting, 1, files.transcript);
        if (!files.speakers.empty()) library.sidecar(meeting, "speakers.json", files.speakers);
        AgentService service(library.library());
        const AgentJSON call = AgentJSON::decode(R"({"meeting_id":")" + meeting + R"(","format":"text"})");
        const auto refusal = [&]() -> std::optional<AgentFailure> {
            try {
                service.call("qivo_get_transcript", call, {});
            } catch (const AgentFailure& failure) {
                return failure;
            }
            return std::nullopt;
        };
        refusal();
        test::AllocationPeak counted;
        const std::optional<AgentFailure> failure = refusal();
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->code(), "unsupported_format");
        EXPECT_EQ(failure->message(),
                  "Transcript is too large to render as text within the memory limit; use format=segments");
        EXPECT_LT(counted.peak(), 8 * (files.transcript.size() + files.speakers.size()));
        // The same document in segment pages is read.
        const AgentJSON rows = service.call(
            "qivo_get_transcript", AgentJSON::decode(R"({"meeting_id":")" + meeting + R"(","limit":1})"), {});
        EXPECT_EQ(rows["items"].array()->size(), 1u);
    }
}

}  // namespace
}  // namespace qivo
