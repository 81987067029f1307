// The library's own cost on top of parsing: (1) `meetings()` plus the card of every entry of a
// 1,000-entry registry, (2) `transcript()` of a two-hour transcript with word arrays, each beside plain
// `AgentJSON::decode` of the same bytes in the same run; (3) the meeting list through the service
// after a one-byte change of the registry (also of the first, middle and last meeting listed) and on
// an unchanged one, beside simdjson's DOM parse of the registry. The summary at the end prints the ratios.
#include <benchmark/benchmark.h>

#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "SameRunTimes.h"
#include "SampleRegistry.h"
#include "TranscriptDocument.h"
#include "fixtures/LibraryBuilder.h"
#include "json/AgentJSON.h"
#include "library/LocalLibrary.h"
#include "service/AgentService.h"

namespace {

using qivo::AgentJSON;
using qivo::JSONArray;
using qivo::LocalLibrary;
using qivo::test::LibraryBuilder;

constexpr int meetingCount = 1000;
// The generator's speech takes about 4,700 seconds per megabyte, so two hours are about 1.6 MB; the
// larger document stands for denser speech or a longer recording.
constexpr std::size_t transcriptSizes[] = {1'600'000, std::size_t{8} << 20};

std::string uuid(unsigned n) {
    return qivo::bench::sampleUUID(n);
}

// One realistic library: 1,000 accepted meetings, one of them with the long transcript.
struct Library {
    Library() {
        builder.rootIdentity(qivo::bench::sampleRootID());
        registryBytes = qivo::bench::sampleRegistry(meetingCount);
        builder.supportFile("library.json", registryBytes);

        for (unsigned i = 0; i < std::size(transcriptSizes); ++i) {
            // The generator writes no schema version of ours; give it one.
            std::string bytes = qivo::bench::transcriptDocument(transcriptSizes[i]);
            bytes.insert(1, R"("schemaVersion":1,)");
            builder.supportFile("Library/" + uuid(i + 1) + "/r2.json", bytes);
            transcripts.push_back(std::move(bytes));
        }
    }

    LibraryBuilder builder;
    std::string registryBytes;
    // The document of meeting uuid(i + 1) for each size.
    std::vector<std::string> transcripts;
};

Library& library() {
    static Library instance;
    return instance;
}

void DecodeRegistry(benchmark::State& state) {
    const std::string& bytes = library().registryBytes;
    for (auto _ : state) {
        AgentJSON value = AgentJSON::decode(bytes);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void SimdjsonDOMRegistry(benchmark::State& state) {
    qivo::bench::timeDOMParse(state, library().registryBytes);
}

// simdjson's DOM parse of the registry text of each call, timed between the calls (untimed for the
// bench itself), by benchmark: a baseline measured under the same load as the calls it stands beside.
std::map<std::string, double> parsedBetween;

// Lists the meetings, the registry rewritten before each call (outside the timed part) with changed
// and the original bytes in turn, so that every call finds a changed registry; before(service) runs
// untimed before each change.
template <typename Before>
void listAfterChanges(benchmark::State& state, const std::string& name, const std::string& changed,
                      Before before) {
    Library& shared = library();
    qivo::AgentService service(shared.builder.library());
    const AgentJSON arguments = AgentJSON::object({});
    const simdjson::padded_string texts[] = {simdjson::padded_string(shared.registryBytes),
                                             simdjson::padded_string(changed)};
    simdjson::dom::parser parser;
    std::chrono::steady_clock::duration parsing{};
    bool flip = false;
    for (auto _ : state) {
        state.PauseTiming();
        before(service);
        shared.builder.supportFile("library.json", flip ? shared.registryBytes : changed);
        const auto start = std::chrono::steady_clock::now();
        simdjson::dom::element root;
        if (parser.parse(texts[flip ? 0 : 1]).get(root) != simdjson::SUCCESS) state.SkipWithError("parse");
        benchmark::DoNotOptimize(root);
        parsing += std::chrono::steady_clock::now() - start;
        flip = !flip;
        state.ResumeTiming();
        AgentJSON page = service.call("qivo_list_meetings", arguments, {});
        benchmark::DoNotOptimize(page);
    }
    shared.builder.supportFile("library.json", shared.registryBytes);
    if (state.iterations() > 0)
        parsedBetween[name] =
            std::chrono::duration<double>(parsing).count() / static_cast<double>(state.iterations());
}

// qivo_list_meetings through the service (no transport) after a one-byte change of the registry:
// everything is derived afresh. With argument 1 a title lookup reads the registry before each change
// (untimed), so its parsed meetings exist and are let go of in the timed call, as in a session that
// uses other tools between changes.
void ListAfterChange(benchmark::State& state) {
    std::string changed = library().registryBytes;
    changed[changed.find("Weekly product sync #0") + 7] = 'P';
    const AgentJSON find = AgentJSON::object({{"query", "sync #12"}});
    const bool lookUp = state.range(0) == 1;
    listAfterChanges(state, "ListAfterChange/" + std::to_string(state.range(0)), changed,
                     [&](qivo::AgentService& service) {
                         if (lookUp) service.call("qivo_find_meeting", find, {});
                     });
}

// The same after a one-byte change of the title of the first, the middle or the last meeting of the
// list: the cards are rewritten for one meeting, the page identity from its place on.
void ListAfterChangeAt(benchmark::State& state) {
    std::string changed = library().registryBytes;
    const std::vector<AgentJSON> listed = library().builder.library().meetings();
    const std::size_t place = static_cast<std::size_t>(state.range(0)) * (listed.size() - 1) / 2;
    const std::size_t at = changed.find("\"title\":" + listed[place]["title"].text());
    if (at == std::string::npos) return state.SkipWithError("title not found");
    changed[at + 10] = 'w';
    listAfterChanges(state, "ListAfterChangeAt/" + std::to_string(state.range(0)), changed,
                     [](qivo::AgentService&) {});
}

// The same call on an unchanged registry: read, compare, the kept listing paged.
void ListWarm(benchmark::State& state) {
    qivo::AgentService service(library().builder.library());
    const AgentJSON arguments = AgentJSON::object({});
    for (auto _ : state) {
        AgentJSON page = service.call("qivo_list_meetings", arguments, {});
        benchmark::DoNotOptimize(page);
    }
}

void Meetings(benchmark::State& state) {
    const LocalLibrary local = library().builder.library();
    for (auto _ : state) {
        std::vector<AgentJSON> meetings = local.meetings();
        benchmark::DoNotOptimize(meetings);
    }
    state.SetItemsProcessed(state.iterations() * meetingCount);
}

void MeetingCards(benchmark::State& state) {
    const LocalLibrary local = library().builder.library();
    for (auto _ : state) {
        std::vector<AgentJSON> meetings = local.meetings();
        std::vector<AgentJSON> cards;
        cards.reserve(meetings.size());
        for (AgentJSON& meeting : meetings) cards.push_back(local.card(std::move(meeting)));
        benchmark::DoNotOptimize(cards);
    }
    state.SetItemsProcessed(state.iterations() * meetingCount);
}

void DecodeTranscript(benchmark::State& state) {
    const std::string& bytes = library().transcripts[static_cast<std::size_t>(state.range(0))];
    for (auto _ : state) {
        AgentJSON value = AgentJSON::decode(bytes);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void Transcript(benchmark::State& state) {
    const LocalLibrary local = library().builder.library();
    const auto index = static_cast<std::size_t>(state.range(0));
    const AgentJSON meeting = local.meeting(uuid(static_cast<unsigned>(index) + 1));
    for (auto _ : state) {
        AgentJSON result = local.transcript(meeting);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * library().transcripts[index].size()));
}

BENCHMARK(SimdjsonDOMRegistry)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeRegistry)->Unit(benchmark::kMillisecond);
BENCHMARK(ListAfterChange)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ListAfterChangeAt)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(ListWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(Meetings)->Unit(benchmark::kMillisecond);
BENCHMARK(MeetingCards)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeTranscript)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Transcript)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, double> seconds = qivo::bench::runBenchmarks(argc, argv);
    std::printf("\nratios (same run, same bytes; budget: library / decode <= 1.5):\n");
    auto line = [&seconds](const char* what, const char* name, const char* baseline, std::size_t bytes) {
        const double time = seconds[name], base = seconds[baseline];
        if (time <= 0 || base <= 0) return;
        std::printf("  %s (%.1f MB): %.2f ms vs %.2f ms = %.2f x\n", what, static_cast<double>(bytes) / 1e6,
                    time * 1e3, base * 1e3, time / base);
    };
    std::printf(
        "the meeting list against simdjson's DOM parse of the registry (budget after a change: 3 x):\n");
    const std::size_t registrySize = library().registryBytes.size();
    line("list after a one-byte change", "ListAfterChange/0", "SimdjsonDOMRegistry", registrySize);
    line("the same, parsed meetings let go of", "ListAfterChange/1", "SimdjsonDOMRegistry", registrySize);
    line("the change in the first meeting listed", "ListAfterChangeAt/0", "SimdjsonDOMRegistry",
         registrySize);
    line("the change in the middle one", "ListAfterChangeAt/1", "SimdjsonDOMRegistry", registrySize);
    line("the change in the last one", "ListAfterChangeAt/2", "SimdjsonDOMRegistry", registrySize);
    line("list of an unchanged registry", "ListWarm", "SimdjsonDOMRegistry", registrySize);
    std::printf(
        "the same against the parse of each call's text, timed between the calls (under the same load, "
        "cold as the call's own):\n");
    auto between = [&seconds](const char* what, const std::string& name) {
        const double time = seconds[name], base = parsedBetween[name];
        if (time <= 0 || base <= 0) return;
        std::printf("  %s (%.1f MB): %.2f ms vs %.2f ms = %.2f x\n", what,
                    static_cast<double>(library().registryBytes.size()) / 1e6, time * 1e3, base * 1e3,
                    time / base);
    };
    between("list after a one-byte change", "ListAfterChange/0");
    between("the same, parsed meetings let go of", "ListAfterChange/1");
    between("the change in the first meeting listed", "ListAfterChangeAt/0");
    between("the change in the middle one", "ListAfterChangeAt/1");
    between("the change in the last one", "ListAfterChangeAt/2");
    line("decode of the registry", "DecodeRegistry", "SimdjsonDOMRegistry", library().registryBytes.size());
    std::printf("against AgentJSON::decode of the same bytes:\n");
    line("meetings alone", "Meetings", "DecodeRegistry", library().registryBytes.size());
    line("meetings + 1,000 cards", "MeetingCards", "DecodeRegistry", library().registryBytes.size());
    line("two-hour transcript", "Transcript/0", "DecodeTranscript/0", library().transcripts[0].size());
    line("larger transcript", "Transcript/1", "DecodeTranscript/1", library().transcripts[1].size());
    return 0;
}
