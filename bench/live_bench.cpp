// Reading the live journal: 100 events after a cursor near the end of a 100,000-line journal, per
// call, beside one SHA-256 of the journal's bytes in the same run. Also the call's parts, to show
// where the time goes: reading the file, and the page over bytes already in memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "SameRunTimes.h"
#include "fixtures/LibraryBuilder.h"
#include "json/AgentJSON.h"
#include "json/Base64.h"
#include "library/LocalLibrary.h"
#include "live/LiveJournalReader.h"
#include "platform/Files.h"

namespace {

using qivo::AgentJSON;
using qivo::LiveJournalReader;
using qivo::test::LibraryBuilder;
namespace LiveJournal = qivo::LiveJournal;

constexpr const char* session = "9F1E2D3C-4B5A-4968-8776-655443322110";
constexpr int lineCount = 100'000;
// Serves both as the limit sent with each timed read and as the distance of the cursor from the
// journal's end, so a full page ends exactly at the last line.
constexpr int pageSize = 100;

// The fixture all four benchmarks share. The journal is kept twice, as a file for the reading
// benchmarks and as the same bytes in memory for hashing and in-memory paging, which keeps their
// figures comparable.
struct Journal {
    Journal() {
        builder.addMeeting({.id = session});
        builder.sidecar(session, "speakers.json",
                        R"({"speakers":{"remote.1":{"name":"Анна"},"remote.2":{"name":"Bob"}}})");
        // Latin and Cyrillic words are mixed, so in UTF-8 a line has more bytes than characters;
        // the offsets below count bytes.
        const char* words[] = {"so",    "the", "roadmap", "для",    "запуска",
                               "needs", "one", "more",    "review", "итак"};
        for (int i = 0; i < lineCount; ++i) {
            std::string text;
            for (int w = 0; w < 14; ++w) text += std::string(w ? " " : "") + words[(i * 7 + w * 3) % 10];
            bytes += AgentJSON::object({{"text", text},
                                        {"startTime", i * 2.5},
                                        {"endTime", i * 2.5 + 2.25},
                                        {"speaker", i % 3 == 0   ? "me"
                                                    : i % 3 == 1 ? "remote.1"
                                                                 : "remote.2"},
                                        {"lane", i % 3 == 0 ? "me" : "others"}})
                         .text() +
                     "\n";
        }
        path = builder.sidecar(session, "transcript.jsonl", bytes);
        // The cursor after line lineCount - pageSize - 1, so the page is the last 100 lines.
        const LocalLibrary local = builder.library();
        std::size_t offset = 0;
        for (int i = 0; i < lineCount - pageSize; ++i) offset = bytes.find('\n', offset) + 1;
        // One event is read just to obtain a cursor issued by the reader; its base64 text holds
        // JSON with the stream id. The journal file has to be written before this.
        const AgentJSON any =
            LiveJournalReader(local).read(AgentJSON::object({{"session_id", session}, {"limit", 1}}), true);
        stream = *AgentJSON::decode(*qivo::base64Decode(*any["next_cursor"].string()))["stream_id"].string();
        // The hash covers exactly the bytes before the offset, so the two must change together.
        cursor = LiveJournal::cursor(session, stream, offset,
                                     qivo::hash(std::string_view(bytes).substr(0, offset)));
    }

    using LocalLibrary = qivo::LocalLibrary;
    LibraryBuilder builder;
    std::filesystem::path path;
    std::string bytes;
    std::string stream;
    std::string cursor;
};

// Built on the first call and then reused, so the 100,000 lines are generated once per process.
Journal& journal() {
    static Journal instance;
    return instance;
}

// The baseline that main divides the other times by.
void HashJournal(benchmark::State& state) {
    const std::string& bytes = journal().bytes;
    for (auto _ : state) benchmark::DoNotOptimize(qivo::hash(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void ReadEventsAfterCursor(benchmark::State& state) {
    const qivo::LocalLibrary local = journal().builder.library();
    const LiveJournalReader reader(local);
    const AgentJSON arguments =
        AgentJSON::object({{"session_id", session}, {"after_cursor", journal().cursor}, {"limit", pageSize}});
    for (auto _ : state) {
        AgentJSON page = reader.read(arguments, false);
        // Guards the figure: a page of any other size would mean that different work was timed.
        if (page["events"].array()->size() != pageSize) state.SkipWithError("wrong page");
        benchmark::DoNotOptimize(page);
    }
    // Counts the whole journal, not the 100 events returned, so the throughput can be set beside
    // that of the hash.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * journal().bytes.size()));
}

void ReadJournalFile(benchmark::State& state) {
    for (auto _ : state) {
        // A reader is used up by one pass, so each iteration opens a new one; an empty piece ends
        // the pass.
        qivo::platform::PieceReader reader(journal().path, qivo::LocalLibrary::documentLimit);
        std::size_t bytes = 0;
        for (std::string_view piece = reader.next(); !piece.empty(); piece = reader.next())
            bytes += piece.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * journal().bytes.size()));
}

void PageInMemory(benchmark::State& state) {
    const LiveJournal::View view{session, journal().stream, journal().bytes};
    // The same names as in the speakers.json sidecar, decoded before the loop so that this cost
    // stays out of the timing.
    const qivo::AgentParticipants::Directory speakers(
        AgentJSON::decode(R"({"speakers":{"remote.1":{"name":"Анна"},"remote.2":{"name":"Bob"}}})"));
    for (auto _ : state) {
        LiveJournal::Page page = LiveJournal::page(view, journal().cursor, pageSize, speakers);
        benchmark::DoNotOptimize(page);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * journal().bytes.size()));
}

BENCHMARK(HashJournal)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadEventsAfterCursor)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadJournalFile)->Unit(benchmark::kMillisecond);
BENCHMARK(PageInMemory)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, double> seconds = qivo::bench::runBenchmarks(argc, argv);
    // A name absent from the map yields 0, so a run without the baseline ends here with no ratios.
    const double base = seconds["HashJournal"];
    if (base <= 0) return 0;
    std::printf("\nratios against one SHA-256 of the journal (%.1f MB, %d lines; budget: read <= 1.5 x):\n",
                static_cast<double>(journal().bytes.size()) / 1e6, lineCount);
    // These must match the registered function names, which are the keys of the map; a benchmark
    // that has no time is left out.
    for (const char* name : {"ReadEventsAfterCursor", "ReadJournalFile", "PageInMemory"}) {
        const double time = seconds[name];
        if (time > 0)
            std::printf("  %-22s %.2f ms vs %.2f ms = %.2f x\n", name, time * 1e3, base * 1e3, time / base);
    }
    return 0;
}
