// Decode, canonical text and revision of a transcript document, against simdjson's own DOM parse of
// the same bytes in the same run. The summary at the end prints the ratios.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <map>
#include <string>

#include "TranscriptDocument.h"
#include "json/AgentJSON.h"

namespace {

const std::string& document(std::size_t megabytes) {
    static std::map<std::size_t, std::string> cache;
    auto it = cache.find(megabytes);
    if (it == cache.end()) it = cache.emplace(megabytes, qivo::bench::transcriptDocument(megabytes << 20)).first;
    return it->second;
}

std::map<std::string, double>& rates() {
    static std::map<std::string, double> r;
    return r;
}

void record(benchmark::State& state, const std::string& name, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
    (void)name;
}

void SimdjsonDOM(benchmark::State& state) {
    const std::string& json = document(static_cast<std::size_t>(state.range(0)));
    simdjson::dom::parser parser;
    simdjson::padded_string padded(json);
    for (auto _ : state) {
        simdjson::dom::element root;
        if (parser.parse(padded).get(root)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(root);
    }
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

BENCHMARK(SimdjsonDOM)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(Decode)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(CanonicalText)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(Revision)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);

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
    std::printf("\nratios (same run, same bytes; budget: decode/dom >= 0.25, text/decode >= 1):\n");
    for (const char* size : {"1", "20"}) {
        auto rate = [&](const char* name) { return rates()[std::string(name) + "/" + size]; };
        double dom = rate("SimdjsonDOM"), decode = rate("Decode"), text = rate("CanonicalText"),
               revision = rate("Revision");
        if (dom <= 0 || decode <= 0) continue;
        std::printf("  %2s MB: decode %.0f MB/s = %.2f x dom (%.0f MB/s); text %.0f MB/s = %.2f x decode; "
                    "revision %.0f MB/s\n",
                    size, decode, decode / dom, dom, text, text / decode, revision);
    }
    return 0;
}
