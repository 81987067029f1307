// qivo_list_meetings over a 1,000-meeting registry, through the real binary over one stdio session,
// beside simdjson's DOM parse of the same library.json in the same run (interleaved, so both see the
// same machine load). Figures, median and p99 of each:
//   - warm list: the registry unchanged between calls (its bytes are still read on every call);
//   - changed list: one byte of the registry differs from the previous call's, so everything is
//     derived afresh (the registry read from its tape, the order, the card texts, the page
//     identity), and the previous registry's parsed meetings are let go of;
//   - find after the change: qivo_find_meeting next, which parses the changed registry's meetings;
//   - warm find: qivo_find_meeting on the unchanged registry;
//   - get meeting / summary: qivo_get_meeting (which reads a two-hour transcript to learn that it is
//     readable) and the first page of qivo_get_summary, on the unchanged registry;
//   - status: qivo_get_status, what any call costs over stdio here.
// Not a Google Benchmark: round trips of a whole process are measured.
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "SampleRegistry.h"
#include "StdioClient.h"
#include "TranscriptDocument.h"
#include "fixtures/LibraryBuilder.h"

namespace {

using qivo::bench::millisecondsOf;
using qivo::bench::percentile;

void report(const char* what, const std::vector<double>& times, double baseline) {
    const double median = percentile(times, 0.5);
    std::printf("  %-28s median %7.3f ms  p99 %7.3f ms  = %5.2f x the DOM parse\n", what, median,
                percentile(times, 0.99), median / baseline);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
    qivo::test::LibraryBuilder library;
    library.rootIdentity(qivo::bench::sampleRootID());
    library.allowEverything();
    const std::string registry = qivo::bench::sampleRegistry(1000);
    // The same length with one byte changed, so a changed call parses as much as a warm one reads.
    std::string changed = registry;
    changed[changed.find("Weekly product sync #0") + 7] = 'P';
    library.supportFile("library.json", registry);
    // The newest meeting has a two-hour transcript (about 1.6 MB) and a summary.
    const std::string newest = qivo::bench::sampleUUID(1000);
    std::string transcript = qivo::bench::transcriptDocument(1'600'000);
    transcript.insert(1, R"("schemaVersion":1,)");
    library.supportFile("Library/" + newest + "/r2.json", transcript);
    library.recordingFile(
        "2024/meeting-999/recording.summary.json",
        R"({"schemaVersion":1,"generations":[{"id":"G1","editedText":"Decisions and next steps."}]})");
    const std::string meetingArguments = R"({"meeting_id":")" + newest + R"("})";

    simdjson::dom::parser parser;
    const simdjson::padded_string padded(registry);
    qivo::bench::StdioClient session(library);
    for (int i = 0; i < 100; ++i) {
        session.call("qivo_list_meetings", "{}");
        session.call("qivo_find_meeting", R"({"query":"sync #12"})");
        if (parser.parse(padded).error() != simdjson::SUCCESS) return 1;
    }

    std::vector<double> dom, warm, fresh, findAfter, find, meeting, summary, status;
    for (int i = 0; i < runs; ++i) {
        dom.push_back(millisecondsOf([&] {
            simdjson::dom::element root;
            if (parser.parse(padded).get(root) != simdjson::SUCCESS) std::exit(1);
        }));
        warm.push_back(millisecondsOf([&] { session.call("qivo_list_meetings", "{}"); }));
        find.push_back(millisecondsOf([&] { session.call("qivo_find_meeting", R"({"query":"sync #12"})"); }));
        meeting.push_back(millisecondsOf([&] { session.call("qivo_get_meeting", meetingArguments); }));
        summary.push_back(millisecondsOf([&] { session.call("qivo_get_summary", meetingArguments); }));
        status.push_back(millisecondsOf([&] { session.call("qivo_get_status", "{}"); }));
        library.supportFile("library.json", i % 2 == 0 ? changed : registry);
        fresh.push_back(millisecondsOf([&] { session.call("qivo_list_meetings", "{}"); }));
        findAfter.push_back(
            millisecondsOf([&] { session.call("qivo_find_meeting", R"({"query":"sync #12"})"); }));
    }
    library.supportFile("library.json", registry);

    const double baseline = percentile(dom, 0.5);
    std::printf("qivo_list_meetings over stdio, 1,000 meetings (%.2f MB registry), %d calls each:\n",
                static_cast<double>(registry.size()) / 1e6, runs);
    std::printf("  %-28s median %7.3f ms  p99 %7.3f ms\n", "simdjson DOM parse (base)", baseline,
                percentile(dom, 0.99));
    report("warm list", warm, baseline);
    report("list, registry changed", fresh, baseline);
    report("find after the change", findAfter, baseline);
    report("warm find", find, baseline);
    report("get meeting", meeting, baseline);
    report("get summary", summary, baseline);
    report("status (any call)", status, baseline);
    std::printf("budget: warm list within 2 x the DOM parse, and under 2.33 ms (3 x faster than 7 ms)\n");
    return 0;
}
