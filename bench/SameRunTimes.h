// Runs the registered benchmarks with the usual console output and keeps each one's real time per
// iteration by name, so that a summary can print ratios against a baseline measured in this same run
// (the machines are shared and noisy; absolute figures mean little), and times the baseline most of
// them share, simdjson's DOM parse.
#pragma once

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qivo::bench {

// Seconds per iteration of each benchmark that ran, by its full name ("Transcript/1").
inline std::map<std::string, double> runBenchmarks(int argc, char** argv) {
    class Reporter : public benchmark::ConsoleReporter {
      public:
        void ReportRuns(const std::vector<Run>& runs) override {
            for (const auto& run : runs) {
                if (run.iterations > 0)
                    seconds[run.benchmark_name()] = run.real_accumulated_time / run.iterations;
            }
            ConsoleReporter::ReportRuns(runs);
        }
        std::map<std::string, double> seconds;
    };
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return std::move(reporter.seconds);
}

// The baseline of the document benches: simdjson's DOM parse of these bytes, with one parser kept.
inline void timeDOMParse(benchmark::State& state, const std::string& bytes) {
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(bytes);
    for (auto _ : state) {
        simdjson::dom::element root;
        if (parser.parse(padded).get(root) != simdjson::SUCCESS) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

}  // namespace qivo::bench
