// qivo_get_transcript through the real binary over one stdio session, beside simdjson's validating
// DOM parse of the same transcript file in the same run (interleaved, so both see the same machine
// load), for a two-hour meeting (about 1,500 segments with word arrays) and a ten-hour one:
//   - first text page: no cursor, so everything is done afresh: the file read and its digest, the
//     registry guard, the parse, the speaker directory, the rendering and the page;
//   - later text page: the first page's cursor again, served from the snapshot cache (the file is
//     still read and hashed to check its revision);
//   - segments page: the first page of segment rows (every row is built and hashed for the page
//     identity).
// Not a Google Benchmark: round trips of a whole process are measured.
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "StdioClient.h"
#include "WordDraw.h"
#include "fixtures/Identifiers.h"
#include "fixtures/LibraryBuilder.h"
#include "json/AgentJSON.h"

namespace {

using qivo::bench::millisecondsOf;
using qivo::bench::percentile;
constexpr const char* meeting = qivo::test::meetingA;

// A recorder transcript of `segments` segments, about 4.8 s each, with word arrays: mixed Russian
// and English speech of four remote voices and the microphone.
std::string transcript(std::size_t segments) {
    static const char* const words[] = {
        "проект", "встреча", "задача",   "срок",    "бюджет", "команда", "релиз",   "отчёт",
        "клиент", "договор", "deadline", "roadmap", "sprint", "review",  "backend", "metrics",
        "launch", "design",  "API",      "Qivo",    "ну",     "да",      "okay",    "так",
        "значит", "let's",   "check",    "это",     "важно",  "next",
    };
    qivo::bench::WordDraw next;
    std::string out = R"({"schemaVersion":1,"segments":[)";
    double clock = 0;
    for (std::size_t segment = 0; segment < segments; ++segment) {
        if (segment > 0) out += ',';
        const std::size_t n = 8 + next() % 10;
        const double start = clock;
        std::string text;
        std::string array;
        for (std::size_t w = 0; w < n; ++w) {
            const char* word = words[next() % (sizeof words / sizeof words[0])];
            if (w > 0) {
                text += ' ';
                array += ',';
            }
            text += word;
            const double wordStart = clock;
            clock += 0.2 + static_cast<double>(next() % 300) / 1000.0;
            array += R"({"word":")" + std::string(word) + R"(","start":)" + std::to_string(wordStart) +
                     R"(,"end":)" + std::to_string(clock) + R"(,"confidence":0.)" +
                     std::to_string(700 + next() % 300) + "}";
        }
        const std::uint64_t voice = next() % 5;
        out += R"({"speaker":")" + (voice == 0 ? std::string("me") : "remote." + std::to_string(voice)) +
               R"(","lane":")" + (voice == 0 ? "me" : "others") + R"(","startTime":)" +
               std::to_string(start) + R"(,"endTime":)" + std::to_string(clock) + R"(,"text":")" + text +
               R"(","words":[)" + array + "]}";
        clock += 0.4;
    }
    out += "]}";
    return out;
}

// The text page's next cursor, out of the first content item's JSON.
std::string nextCursor(const std::string& line) {
    const qivo::AgentJSON message = qivo::AgentJSON::decode(line);
    const qivo::AgentJSON facts =
        qivo::AgentJSON::decode(*(*message["result"]["content"].array())[0]["text"].string());
    const std::string* cursor = facts["next_cursor"].string();
    if (cursor == nullptr) {
        std::fprintf(stderr, "the first page is the whole text\n");
        std::exit(1);
    }
    return *cursor;
}

// Medians and their ratio; the ratio of the fastest calls too, which the shared machine's load
// disturbs least.
void report(const char* what, const std::vector<double>& times, const std::vector<double>& dom,
            double budget) {
    const double median = percentile(times, 0.5);
    std::printf(
        "  %-26s median %7.3f ms  p99 %7.3f ms  = %5.2f x the DOM parse, fastest %5.2f x (budget %.0f x)\n",
        what, median, percentile(times, 0.99), median / percentile(dom, 0.5),
        percentile(times, 0) / percentile(dom, 0), budget);
}

void measure(const char* name, std::size_t segments, int runs) {
    qivo::test::LibraryBuilder library;
    library.allowEverything();
    library.addMeeting({.id = meeting, .title = "Long meeting"});
    const std::string bytes = transcript(segments);
    library.storeTranscript(meeting, 1, bytes);
    library.sidecar(
        meeting, "speakers.json",
        R"({"speakers":{"remote.1":{"name":"Anna"},"remote.2":{"name":"Boris"},"me":{"name":"Me"}}})");

    simdjson::dom::parser parser;
    const simdjson::padded_string padded(bytes);
    qivo::bench::StdioClient session(library);
    const auto call = [&session](const std::string& arguments) {
        return session.call("qivo_get_transcript", arguments);
    };
    const std::string text = std::string(R"({"meeting_id":")") + meeting + R"(","format":"text")";
    const std::string cursor = nextCursor(call(text + "}"));
    const std::string later = text + R"(,"cursor":")" + cursor + R"("})";
    const std::string segmentsPage = std::string(R"({"meeting_id":")") + meeting + R"("})";
    for (int i = 0; i < 20; ++i) {
        call(text + "}");
        call(later);
        call(segmentsPage);
    }

    std::vector<double> dom, first, cached, rows;
    for (int i = 0; i < runs; ++i) {
        dom.push_back(millisecondsOf([&] {
            simdjson::dom::element root;
            if (parser.parse(padded).get(root) != simdjson::SUCCESS) std::exit(1);
        }));
        first.push_back(millisecondsOf([&] { call(text + "}"); }));
        cached.push_back(millisecondsOf([&] { call(later); }));
        rows.push_back(millisecondsOf([&] { call(segmentsPage); }));
    }
    std::printf("%s: %zu segments, %.2f MB, %d calls each\n", name, segments,
                static_cast<double>(bytes.size()) / 1e6, runs);
    std::printf("  %-26s median %7.3f ms  p99 %7.3f ms  fastest %7.3f ms\n", "simdjson DOM parse (base)",
                percentile(dom, 0.5), percentile(dom, 0.99), percentile(dom, 0));
    report("first text page", first, dom, 4);
    report("later text page (cached)", cached, dom, 1);
    report("segments page", rows, dom, 4);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
    measure("two-hour meeting", 1500, runs);
    measure("ten-hour meeting", 7500, std::max(1, runs / 4));
    return 0;
}
