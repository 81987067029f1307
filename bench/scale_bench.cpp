// The cost of a library's size: generated libraries of 1,000 and 10,000 meetings (tools/make-sample-
// library, transcripts of TRANSCRIPT_BYTES each, 110 KB unless given), each served by the real binary
// over its own stdio sessions, the 1,000-meeting library being the baseline of the same run:
//   - qivo_search for an absent word (the scan with no hits) and for a frequent word (tens of hits
//     per meeting): median wall time, as time per meeting, and the server's peak RSS, one fresh
//     session per word so that each peak is that search's;
//   - the first page of qivo_list_meetings (median of warm calls), and paging to the end with the
//     largest page, as time per page.
// Run: scale_bench [TRANSCRIPT_BYTES] [FOLDER] (libraries generated into FOLDER, a temporary folder
// by default, kept between runs). Not a Google Benchmark: whole processes are measured.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "StdioClient.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/ProcessStatus.h"
#include "json/AgentJSON.h"

namespace {

namespace fs = std::filesystem;
using qivo::AgentJSON;
using qivo::bench::millisecondsOf;
using qivo::bench::percentile;

constexpr const char* frequentWord = "бюджет";
constexpr const char* absentWord = "квазар";

using qivo::test::peakMiB;

// The tool result's structured content of an answer line.
AgentJSON structured(const std::string& line) {
    return AgentJSON::decode(line)["result"]["structuredContent"];
}

struct Figures {
    std::size_t meetings = 0;
    double registryMB = 0;
    double absentMs = 0;
    double frequentMs = 0;
    double frequentHits = 0;
    double absentPeak = 0;
    double frequentPeak = 0;
    double idlePeak = 0;
    double firstPageMs = 0;
    double pagingMs = 0;
    std::size_t pages = 0;
};

fs::path generated(const fs::path& folder, std::size_t meetings, std::size_t transcriptBytes) {
    const fs::path library = folder / (std::to_string(meetings) + "-" + std::to_string(transcriptBytes));
    if (!fs::exists(library / "support" / "library.json")) {
        std::printf("generating %zu meetings into %s ...\n", meetings, library.c_str());
        std::fflush(stdout);
        qivo::test::ChildProcess child(QIVO_SAMPLE_LIBRARY, {library.string(), std::to_string(meetings),
                                                             std::to_string(transcriptBytes)});
        child.readAll(std::chrono::minutes(30));
        if (child.wait(std::chrono::minutes(1)) != 0) std::exit(1);
    }
    return library;
}

double searchOnce(qivo::bench::StdioClient& session, const char* word, double* hits = nullptr) {
    std::string line;
    const double ms = millisecondsOf(
        [&] { line = session.call("qivo_search", std::string(R"({"query":")") + word + "\"}"); });
    if (hits != nullptr) *hits = *structured(line)["total"].number();
    return ms;
}

Figures measure(const fs::path& library, std::size_t meetings) {
    Figures figures;
    figures.meetings = meetings;
    figures.registryMB = static_cast<double>(fs::file_size(library / "support" / "library.json")) / 1e6;
    const fs::path support = library / "support";
    const fs::path recordings = library / "recordings";
    {
        qivo::bench::StdioClient session(support, recordings);
        std::vector<double> first;
        for (int i = 0; i < 5; ++i) session.call("qivo_list_meetings", "{}");
        for (int i = 0; i < 50; ++i)
            first.push_back(millisecondsOf([&] { session.call("qivo_list_meetings", "{}"); }));
        figures.firstPageMs = percentile(first, 0.5);
        figures.idlePeak = peakMiB(session.pid());
        figures.pagingMs = millisecondsOf([&] {
            std::string arguments = R"({"limit":100})";
            for (;;) {
                const AgentJSON page = structured(session.call("qivo_list_meetings", arguments));
                ++figures.pages;
                const std::string* next = page["next_cursor"].string();
                if (next == nullptr) break;
                arguments = R"({"limit":100,"cursor":")" + *next + "\"}";
            }
        });
    }
    // Untimed: the files into the page cache.
    {
        qivo::bench::StdioClient warm(support, recordings);
        searchOnce(warm, absentWord);
    }
    {
        qivo::bench::StdioClient session(support, recordings);
        std::vector<double> times;
        for (int i = 0; i < 5; ++i) times.push_back(searchOnce(session, absentWord));
        figures.absentMs = percentile(times, 0.5);
        figures.absentPeak = peakMiB(session.pid());
    }
    {
        qivo::bench::StdioClient session(support, recordings);
        std::vector<double> times;
        for (int i = 0; i < 3; ++i) times.push_back(searchOnce(session, frequentWord, &figures.frequentHits));
        figures.frequentMs = percentile(times, 0.5);
        figures.frequentPeak = peakMiB(session.pid());
    }
    return figures;
}

void print(const Figures& f) {
    const double per = static_cast<double>(f.meetings);
    std::printf("  %6zu meetings (%.1f MB registry):\n", f.meetings, f.registryMB);
    std::printf("    search, absent word    %9.1f ms  %6.1f us per meeting  peak RSS %6.1f MiB\n", f.absentMs,
                f.absentMs * 1e3 / per, f.absentPeak);
    std::printf(
        "    search, frequent word  %9.1f ms  %6.1f us per meeting  peak RSS %6.1f MiB  (%.0f hits)\n",
        f.frequentMs, f.frequentMs * 1e3 / per, f.frequentPeak, f.frequentHits);
    std::printf("    list, first page       %9.3f ms  (peak RSS after listing %.1f MiB)\n", f.firstPageMs,
                f.idlePeak);
    std::printf("    list, paging to the end %8.1f ms  %zu pages  %6.3f ms per page\n", f.pagingMs, f.pages,
                f.pagingMs / static_cast<double>(f.pages));
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t transcriptBytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 110'000;
    const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "qivo-scale-bench";
    const Figures small = measure(generated(folder, 1000, transcriptBytes), 1000);
    const Figures large = measure(generated(folder, 10000, transcriptBytes), 10000);
    std::printf("library size, transcripts of %zu bytes:\n", transcriptBytes);
    print(small);
    print(large);
    const auto perMeeting = [](double large, double small) { return (large / 10000) / (small / 1000); };
    std::printf("10,000 against 1,000 meetings, same run:\n");
    std::printf("  search per meeting: absent word %.2f x, frequent word %.2f x   (budget <= 1.2 x)\n",
                perMeeting(large.absentMs, small.absentMs), perMeeting(large.frequentMs, small.frequentMs));
    std::printf("  list, first page: %.2f x   (budget <= 10 x)\n", large.firstPageMs / small.firstPageMs);
    std::printf("  list, paging to the end per page: %.2f x   (linear in pages: about 1 x)\n",
                (large.pagingMs / static_cast<double>(large.pages)) /
                    (small.pagingMs / static_cast<double>(small.pages)));
    std::printf("  peak RSS of any search: %.1f MiB   (budget <= 128 MiB)\n",
                std::max({large.absentPeak, large.frequentPeak, small.absentPeak, small.frequentPeak}));
    return 0;
}
