// Decode, canonical text and revision of a transcript document, against simdjson's own DOM parse of
// the same bytes in the same run; decode also without freeing the value in the timed part, and the
// on-demand reader alone (the portable kernel that reads the rare texts). The summary at the end
// prints the ratios and the kernel the tape reader runs on.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "TranscriptDocument.h"
#include "json/AgentJSON.h"
#include "json/JSONDecoder.h"
#include "json/NumberScan.h"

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

void record(benchmark::State& state, const std::string& name, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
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

void DecodeOnDemand(benchmark::State& state) {
    const std::string& json = document(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        qivo::AgentJSON value = qivo::JSONDecoder::decodeOnDemand(json);
        benchmark::DoNotOptimize(value);
    }
    record(state, "on demand", json.size());
}

// The scan before each decode for the texts the tape may read differently, by the kernel chosen for
// this machine and by the plain eight-byte words every machine runs.
void NumberScan(benchmark::State& state) {
    const std::string& json = document(1);
    const std::size_t kernel = state.range(0) == 0 ? 0 : qivo::json::numberScanKernels() - 1;
    for (auto _ : state) benchmark::DoNotOptimize(qivo::json::mayReadDifferently(json, kernel));
    record(state, "scan", json.size());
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
BENCHMARK(DecodeOnDemand)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(NumberScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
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
                std::string(qivo::JSONDecoder::tapeKernel()).c_str(), rates()["Sha256/1"]);
    std::printf(
        "times against the DOM parse (same run, same bytes; budget: decode <= 1.5 x; 20 MB is past the\n"
        "parser size kept per thread, so its decode also maps fresh buffers):\n");
    for (const char* size : {"1", "20"}) {
        auto rate = [&](const char* name) { return rates()[std::string(name) + "/" + size]; };
        const double dom = rate("SimdjsonDOM"), decode = rate("Decode");
        if (dom <= 0 || decode <= 0) continue;
        auto times = [&](const char* name) { return rate(name) > 0 ? dom / rate(name) : 0.0; };
        std::printf(
            "  %2s MB: dom %.0f MB/s; decode %.0f MB/s = %.2f x; decode without the free %.2f x; "
            "on-demand reader %.2f x; text %.2f x; revision %.2f x\n",
            size, dom, decode, times("Decode"), times("DecodeOnly"), times("DecodeOnDemand"),
            times("CanonicalText"), times("Revision"));
    }
    const double dom = rates()["SimdjsonDOM/1"];
    if (dom > 0 && rates()["NumberScan/0"] > 0 && rates()["NumberScan/1"] > 0)
        std::printf("  number scan before a decode, 1 MB: %.3f x (plain eight-byte words %.3f x)\n",
                    dom / rates()["NumberScan/0"], dom / rates()["NumberScan/1"]);
    return 0;
}
