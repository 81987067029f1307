// Decode, canonical text and revision of a transcript document, against simdjson's own DOM parse of
// the same bytes in the same run; decode also without freeing the value in the timed part, and the
// on-demand reader alone (the portable kernel that reads the rare texts). The summary at the end
// prints the ratios and the kernel the tape reader runs on.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "SameRunTimes.h"
#include "TranscriptDocument.h"
#include "json/AgentJSON.h"
#include "json/JSONDecoder.h"
#include "json/NumberScan.h"
#include "json/TapeValue.h"

namespace {

const std::string& document(std::size_t megabytes) {
    static std::map<std::size_t, std::string> cache;
    auto it = cache.find(megabytes);
    if (it == cache.end())
        it = cache.emplace(megabytes, qivo::bench::transcriptDocument(megabytes << 20)).first;
    return it->second;
}

std::map<std::string, double>& rates() {
    static std::map<std::string, double> r;
    return r;
}

// A benchmark's throughput: the median of its repetitions where there were some (run them with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true on a busy machine), else its
// one run; 0 when it did not run.
double rate(const std::string& name) {
    const auto& r = rates();
    if (auto it = r.find(name + "_median"); it != r.end()) return it->second;
    auto it = r.find(name);
    return it == r.end() ? 0 : it->second;
}

// A task list as the app writes it: 2,000 tasks of every key (notes of a sentence, a short checklist,
// clocks), with keys in byte order or, as a writer that keeps its fields' order would put them, not.
const std::string& taskDocument(bool sortedKeys) {
    static std::map<bool, std::string> cache;
    auto it = cache.find(sortedKeys);
    if (it != cache.end()) return it->second;
    auto uuid = [](unsigned n) {
        char text[37];
        std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", n, n * 7919u);
        return std::string(text);
    };
    std::string out = R"({"version":5,"tasks":[)";
    for (unsigned i = 0; i < 2000; ++i) {
        const std::pair<std::string, std::string> fields[] = {
            {"id", '"' + uuid(i + 1) + '"'},
            {"projectID", '"' + uuid(0xF00D) + '"'},
            {"groupID", '"' + uuid(0xE000 + i % 20) + '"'},
            {"title", "\"Follow up on the launch plan, item " + std::to_string(i) + '"'},
            {"notes", R"("Agreed in the weekly sync: check the numbers with finance and send the summary.")"},
            {"date", i % 4 == 0 ? R"("2026-12-15")" : "null"},
            {"assigneeID", i % 3 == 0 ? '"' + uuid(0xA000 + i % 5) + '"' : "null"},
            {"isDone", i % 5 == 0 ? "true" : "false"},
            {"orderKey", "\"t" + std::to_string(100000 + (i * 7919u) % 2000) + '"'},
            {"checklist", R"([{"title":"Draft","isDone":true},{"title":"Review","isDone":false}])"},
            {"clocks", R"({"title":3,"isDone":1,"notes":2})"},
        };
        std::vector<const std::pair<std::string, std::string>*> order;
        for (const auto& field : fields) order.push_back(&field);
        if (sortedKeys)
            std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
        out += i == 0 ? "{" : ",{";
        for (std::size_t k = 0; k < order.size(); ++k) {
            out += (k == 0 ? "\"" : ",\"") + order[k]->first + "\":" + order[k]->second;
        }
        out += '}';
    }
    out += "]}";
    return cache.emplace(sortedKeys, std::move(out)).first->second;
}

void record(benchmark::State& state, const std::string& name, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    (void)name;
}

void SimdjsonDOM(benchmark::State& state) {
    const std::string& json = document(static_cast<std::size_t>(state.range(0)));
    qivo::bench::timeDOMParse(state, json);
    record(state, "dom", json.size());
}

void Decode(benchmark::State& state) {
    const std::string& json = document(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        qivo::AgentJSON value = qivo::AgentJSON::decode(json);
        benchmark::DoNotOptimize(value);
    }
    record(state, "decode", json.size());
}

// The value is freed outside the timed part: what building it costs.
void DecodeOnly(benchmark::State& state) {
    const std::string& json = document(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto value = std::make_unique<qivo::AgentJSON>(qivo::AgentJSON::decode(json));
        benchmark::DoNotOptimize(value);
        state.PauseTiming();
        value.reset();
        state.ResumeTiming();
    }
    record(state, "decode only", json.size());
}

// The floor of any owning tree of strings and vectors: a deep copy of the decoded value (every node
// allocated and every text copied, from a tree that needs no parse, sort or check) and its free.
void CopyAndFree(benchmark::State& state) {
    const std::string& json = document(static_cast<std::size_t>(state.range(0)));
    const qivo::AgentJSON value = qivo::AgentJSON::decode(json);
    for (auto _ : state) {
        qivo::AgentJSON copy = value;
        benchmark::DoNotOptimize(copy);
    }
    record(state, "copy", json.size());
}

// The same, freed outside the timed part.
void CopyOnly(benchmark::State& state) {
    const std::string& json = document(static_cast<std::size_t>(state.range(0)));
    const qivo::AgentJSON value = qivo::AgentJSON::decode(json);
    for (auto _ : state) {
        auto copy = std::make_unique<qivo::AgentJSON>(value);
        benchmark::DoNotOptimize(copy);
        state.PauseTiming();
        copy.reset();
        state.ResumeTiming();
    }
    record(state, "copy only", json.size());
}

void DecodeOnDemand(benchmark::State& state) {
    const std::string& json = document(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        qivo::AgentJSON value = qivo::JSONDecoder::decodeOnDemand(json);
        benchmark::DoNotOptimize(value);
    }
    record(state, "on demand", json.size());
}

// The scans before each tape read, on the transcript: the one before a decode (Arg 0, 1) and the one
// before a read in place (Arg 2, 3), by the kernel chosen for this machine (even) and by the plain
// eight-byte words every machine runs (odd).
void NumberScan(benchmark::State& state) {
    const std::string& json = document(1);
    const std::size_t kernel = state.range(0) % 2 == 0 ? 0 : qivo::json::numberScanKernels() - 1;
    if (state.range(0) < 2) {
        for (auto _ : state) benchmark::DoNotOptimize(qivo::json::mayReadDifferently(json, kernel));
    } else {
        for (auto _ : state) benchmark::DoNotOptimize(qivo::json::hasLongDigitRun(json, kernel));
    }
    record(state, "scan", json.size());
}

void SimdjsonDOMTasks(benchmark::State& state) {
    const std::string& json = taskDocument(state.range(0) == 0);
    qivo::bench::timeDOMParse(state, json);
    record(state, "dom tasks", json.size());
}

// Each task's canonical text written from the tape, as a task snapshot hashes every entry's.
void TaskTexts(benchmark::State& state) {
    const std::string& json = taskDocument(state.range(0) == 0);
    std::string text;
    qivo::JSONDecoder::readTape(json, [&](const qivo::TapeValue& root) {
        const qivo::TapeValue tasks = root["tasks"];
        for (auto _ : state) {
            tasks.forEachElement([&](const qivo::TapeValue& task) {
                text.clear();
                task.appendText(text);
                benchmark::DoNotOptimize(text.data());
            });
        }
    });
    record(state, "task texts", json.size());
}

void CanonicalText(benchmark::State& state) {
    const std::string& json = document(static_cast<std::size_t>(state.range(0)));
    qivo::AgentJSON value = qivo::AgentJSON::decode(json);
    for (auto _ : state) {
        std::string text = value.text();
        benchmark::DoNotOptimize(text);
    }
    record(state, "text", json.size());
}

void Revision(benchmark::State& state) {
    const std::string& json = document(static_cast<std::size_t>(state.range(0)));
    qivo::AgentJSON value = qivo::AgentJSON::decode(json);
    for (auto _ : state) {
        std::string revision = value.revision();
        benchmark::DoNotOptimize(revision);
    }
    record(state, "revision", json.size());
}

// SHA-256 of the document's bytes: libcrypto uses the CPU's SHA instructions where there are some
// (about three times its speed without them).
void Sha256(benchmark::State& state) {
    const std::string& json = document(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string digest = qivo::hash(json);
        benchmark::DoNotOptimize(digest);
    }
    record(state, "sha256", json.size());
}

BENCHMARK(SimdjsonDOM)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(Decode)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeOnly)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(CopyAndFree)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(CopyOnly)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeOnDemand)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(NumberScan)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(SimdjsonDOMTasks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(TaskTexts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(CanonicalText)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(Revision)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(Sha256)->Arg(1)->Unit(benchmark::kMillisecond);

// Collects each run's throughput so the summary can print ratios measured in this same run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            auto it = run.counters.find("MB/s");
            if (it != run.counters.end()) rates()[run.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\ndecoder kernel: %s; SHA-256 %.0f MB/s\n",
                std::string(qivo::JSONDecoder::tapeKernel()).c_str(), rate("Sha256/1"));
    std::printf(
        "times against the DOM parse (same run, same bytes; budget: decode <= 1.5 x; 20 MB is past the\n"
        "parser size kept per thread, so its decode also maps fresh buffers):\n");
    for (const char* size : {"1", "20"}) {
        auto rateOf = [&](const char* name) { return rate(std::string(name) + "/" + size); };
        const double dom = rateOf("SimdjsonDOM"), decode = rateOf("Decode");
        if (dom <= 0 || decode <= 0) continue;
        auto times = [&](const char* name) { return rateOf(name) > 0 ? dom / rateOf(name) : 0.0; };
        std::printf(
            "  %2s MB: dom %.0f MB/s; decode %.0f MB/s = %.2f x; decode without the free %.2f x; "
            "on-demand reader %.2f x; text %.2f x; revision %.2f x\n",
            size, dom, decode, times("Decode"), times("DecodeOnly"), times("DecodeOnDemand"),
            times("CanonicalText"), times("Revision"));
        // What is left of decode once the parse and the tree's floor are taken off: the reading of the
        // tape, the key order and the checks.
        const double floor = times("CopyAndFree"), floorBuilt = times("CopyOnly");
        if (floor > 0 && floorBuilt > 0)
            std::printf(
                "         floor (deep copy of the value and its free) %.2f x, without the free %.2f x;\n"
                "         decode = parse + floor + %.2f x; decode against the floor %.2f x\n",
                floor, floorBuilt, times("Decode") - 1 - floor, times("Decode") / floor);
    }
    for (const char* keys : {"0", "1"}) {
        const double dom = rate(std::string("SimdjsonDOMTasks/") + keys),
                     texts = rate(std::string("TaskTexts/") + keys);
        if (dom > 0 && texts > 0)
            std::printf("  each task's canonical text from the tape, keys %s: %.2f x the parse\n",
                        keys[0] == '0' ? "sorted" : "unsorted", dom / texts);
    }
    const double dom = rate("SimdjsonDOM/1");
    if (dom > 0 && rate("NumberScan/0") > 0 && rate("NumberScan/3") > 0)
        std::printf(
            "  number scans, 1 MB: before a decode %.3f x (plain eight-byte words %.3f x), before a read in\n"
            "  place %.3f x (plain %.3f x)\n",
            dom / rate("NumberScan/0"), dom / rate("NumberScan/1"), dom / rate("NumberScan/2"),
            dom / rate("NumberScan/3"));
    return 0;
}
