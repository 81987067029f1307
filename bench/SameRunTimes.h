// Runs the registered benchmarks with the usual console output and keeps each one's real time per
// iteration by name, so that a summary can print ratios against a baseline measured in this same run
// (the machines are shared and noisy; absolute figures mean little).
#pragma once

#include <benchmark/benchmark.h>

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

}  // namespace qivo::bench
