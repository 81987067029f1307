// Hostile document shapes against the real binary over stdio, each in a fresh session whose peak RSS
// before the call is the baseline of the same run:
//   - transcripts: 2 MiB of segments that are not objects ("0," repeated), 2 MiB of tiny segments,
//     a 100,000-character speaker name on 2,000 short segments, and one segment of 1, 2, 4 and 8 MB;
//     the first text page and the first segments page with "limit" 1 of each: wall time, peak RSS
//     growth against the file's size, and whether the call was answered or refused;
//   - a live journal of 10 lines followed by 64 MB and 200 MB without a line feed:
//     qivo_get_live_snapshot, time and peak RSS growth.
// Run: document_shapes_bench. Not a Google Benchmark: whole processes are measured.
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "StdioClient.h"
#include "fixtures/JSON.h"
#include "fixtures/LibraryBuilder.h"
#include "fixtures/ProcessStatus.h"

namespace {

using qivo::bench::millisecondsOf;

const std::string meeting = "0A1B2C3D-0000-4000-8000-00000000000A";

using qivo::test::peakMiB;

using qivo::test::repeated;

std::string document(const std::string& segments) {
    return R"({"schemaVersion":1,"segments":[)" + segments + "]}";
}

// One call in a fresh session over the library: time, peak RSS growth, answered or refused.
void measure(const qivo::test::LibraryBuilder& library, const char* what, const std::string& tool,
             const std::string& arguments, double fileMB) {
    qivo::bench::StdioClient session(library);
    session.call("qivo_get_status", "{}");
    const double before = peakMiB(session.pid());
    std::optional<std::string> line;
    const double ms = millisecondsOf([&] { line = session.answer(tool, arguments); });
    const double grown = peakMiB(session.pid()) - before;
    const char* outcome = !line                                                  ? "server ended"
                          : line->find(R"("isError":true)") != std::string::npos ? "refused"
                                                                                 : "answered";
    std::printf("  %-44s %9.1f ms  peak +%7.1f MiB = %6.1f x the %.2f MB file  %s\n", what, ms, grown,
                grown * 1.048576 / fileMB, fileMB, outcome);
}

void transcript(const char* name, const std::string& bytes, const std::string& speakers = {}) {
    qivo::test::LibraryBuilder library;
    library.allowEverything();
    library.addMeeting({.id = meeting});
    library.storeTranscript(meeting, 1, bytes);
    if (!speakers.empty()) library.sidecar(meeting, "speakers.json", speakers);
    const double mb = static_cast<double>(bytes.size() + speakers.size()) / 1e6;
    const std::string id = R"({"meeting_id":")" + meeting + "\"";
    measure(library, (std::string(name) + ", text").c_str(), "qivo_get_transcript",
            id + R"(,"format":"text"})", mb);
    measure(library, (std::string(name) + ", segments").c_str(), "qivo_get_transcript", id + R"(,"limit":1})",
            mb);
}

void journal(const char* name, std::size_t tailBytes) {
    qivo::test::LibraryBuilder library;
    library.allowEverything();
    library.addMeeting({.id = meeting});
    std::string bytes;
    for (int i = 0; i < 10; ++i)
        bytes += R"({"text":"line )" + std::to_string(i) + R"(","startTime":)" + std::to_string(i) +
                 R"(,"endTime":)" + std::to_string(i + 1) + "}\n";
    bytes += R"({"text":")" + std::string(tailBytes, 'x');
    library.sidecar(meeting, "transcript.jsonl", bytes);
    measure(library, name, "qivo_get_live_snapshot", R"({"session_id":")" + meeting + "\"}",
            static_cast<double>(bytes.size()) / 1e6);
}

}  // namespace

int main() {
    std::printf("transcripts:\n");
    const std::size_t twoMiB = std::size_t{2} << 20;
    transcript("2 MiB of \"0,\"", document(repeated("0", twoMiB / 2)));
    const std::string tiny = R"({"text":"a","startTime":1,"endTime":1,"speaker":"group"})";
    transcript("2 MiB of tiny segments", document(repeated(tiny, twoMiB / (tiny.size() + 1))));
    transcript("100,000-character name, 2,000 segments",
               document(repeated(R"({"text":"hi","startTime":1,"endTime":9,"speaker":"remote.1"})", 2000)),
               R"({"speakers":{"remote.1":{"name":")" + std::string(100000, 'n') + R"("}}})");
    for (const std::size_t mb : {1, 2, 4, 8}) {
        const std::string words = repeated("word", mb * 1000000 / 5);
        transcript(("one segment of " + std::to_string(mb) + " MB").c_str(),
                   document(R"({"text":")" + words + R"(","startTime":0,"endTime":1})"));
    }
    std::printf("live journal, 10 lines and a tail without a line feed:\n");
    journal("64 MB tail, snapshot", std::size_t{64} << 20);
    journal("200 MB tail, snapshot", std::size_t{200} << 20);
    std::printf(
        "budget: one transcript call at most 8 x the file + 64 MiB, time linear in the bytes (the\n"
        "        segments of one large segment: 1, 2, 4, 8 MB about doubling); a torn tail held at most a\n"
        "        piece plus the page\n");
    return 0;
}
