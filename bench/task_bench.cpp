// qivo_get_task_project through the service on a project of 10,000 tasks, beside simdjson's DOM parse
// of the same tasks.json in the same run: one page of a document read before (the snapshot kept for
// its bytes), every page in turn, and one page on a fresh service (the whole snapshot built). The
// summary at the end prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SameRunTimes.h"
#include "fixtures/Identifiers.h"
#include "fixtures/LibraryBuilder.h"
#include "json/AgentJSON.h"
#include "service/AgentService.h"

namespace {

using qivo::AgentJSON;
using qivo::AgentService;
using qivo::JSONArray;
using qivo::test::LibraryBuilder;

constexpr unsigned taskCount = 10'000;
constexpr unsigned groupCount = 20;

std::string uuid(unsigned n) {
    return qivo::test::numberedUUID(n, n * 7919u);
}

const std::string project = uuid(0xF00D);

// Tasks as the app writes them: every key, notes of a sentence or two, a short checklist, clocks.
struct Library {
    Library() {
        JSONArray groups;
        for (unsigned g = 0; g < groupCount; ++g) {
            groups.push_back(AgentJSON::object({{"id", uuid(0xE000 + g)},
                                                {"name", "Group " + std::to_string(g)},
                                                {"projectID", project},
                                                {"orderKey", "g" + std::to_string(100 + g)},
                                                {"clocks", AgentJSON::object({{"name", 1}})}}));
        }
        JSONArray tasks;
        for (unsigned i = 0; i < taskCount; ++i) {
            char order[16];
            std::snprintf(order, sizeof order, "t%06u", (i * 7919u) % taskCount);
            tasks.push_back(AgentJSON::object({
                {"id", uuid(i + 1)},
                {"projectID", project},
                {"groupID", uuid(0xE000 + i % groupCount)},
                {"title", "Follow up on the launch plan, item " + std::to_string(i)},
                {"notes", "Agreed in the weekly sync: check the numbers with finance and send the summary."},
                {"date", i % 4 == 0 ? AgentJSON("2026-12-15") : AgentJSON()},
                {"assigneeID", i % 3 == 0 ? AgentJSON(uuid(0xA000 + i % 5)) : AgentJSON()},
                {"isDone", i % 5 == 0},
                {"orderKey", order},
                {"checklist",
                 AgentJSON::array({AgentJSON::object({{"title", "Draft"}, {"isDone", true}}),
                                   AgentJSON::object({{"title", "Review"}, {"isDone", false}})})},
                {"clocks", AgentJSON::object({{"title", 3}, {"isDone", 1}, {"notes", 2}})},
            }));
        }
        bytes = AgentJSON::object(
                    {
                        {"version", 5},
                        {"projects",
                         AgentJSON::array({AgentJSON::object({{"id", project}, {"name", "Launch"}})})},
                        {"groups", std::move(groups)},
                        {"tasks", std::move(tasks)},
                        {"assignees", JSONArray()},
                    })
                    .text();
        builder.supportFile("tasks.json", bytes);
    }

    AgentService service() const { return AgentService(builder.library()); }

    LibraryBuilder builder;
    std::string bytes;
};

Library& library() {
    static Library instance;
    return instance;
}

AgentJSON firstPage() {
    return AgentJSON::object({{"project_id", project}});
}

void SimdjsonDOM(benchmark::State& state) {
    qivo::bench::timeDOMParse(state, library().bytes);
}

void Decode(benchmark::State& state) {
    const std::string& bytes = library().bytes;
    for (auto _ : state) {
        AgentJSON value = AgentJSON::decode(bytes);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The page an agent reads again, or the first page after another agent read it: the bytes are
// read and compared, the snapshot is the one kept.
void OnePage(benchmark::State& state) {
    AgentService service = library().service();
    service.call("qivo_get_task_project", firstPage(), {});
    for (auto _ : state) {
        AgentJSON page = service.call("qivo_get_task_project", firstPage(), {});
        benchmark::DoNotOptimize(page);
    }
}

// All 100 pages, cursor after cursor, from a cold start.
void AllPages(benchmark::State& state) {
    for (auto _ : state) {
        AgentService service = library().service();
        AgentJSON arguments = firstPage();
        int pages = 0;
        for (;;) {
            AgentJSON page = service.call("qivo_get_task_project", arguments, {});
            ++pages;
            if (page["next_cursor"].isNull()) break;
            arguments.object()->set("cursor", page["next_cursor"]);
        }
        if (pages != static_cast<int>(taskCount / 100)) state.SkipWithError("unexpected page count");
    }
}

// A page of a document never read before: read, parse, every revision, the snapshot's identity.
void OnePageFresh(benchmark::State& state) {
    for (auto _ : state) {
        AgentService service = library().service();
        AgentJSON page = service.call("qivo_get_task_project", firstPage(), {});
        benchmark::DoNotOptimize(page);
    }
}

BENCHMARK(SimdjsonDOM)->Unit(benchmark::kMillisecond);
BENCHMARK(Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(OnePage)->Unit(benchmark::kMillisecond);
BENCHMARK(AllPages)->Unit(benchmark::kMillisecond);
BENCHMARK(OnePageFresh)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, double> seconds = qivo::bench::runBenchmarks(argc, argv);
    const double parse = seconds["SimdjsonDOM"];
    if (parse <= 0) return 0;
    std::printf(
        "\n%u tasks, tasks.json %.1f MB; simdjson DOM parse %.2f ms (budget: a page <= 3 x, of a "
        "document never read <= 5 x):\n",
        taskCount, static_cast<double>(library().bytes.size()) / 1e6, parse * 1e3);
    auto line = [&](const char* what, const char* name, double divisor) {
        const double time = seconds[name] / divisor;
        if (time > 0) std::printf("  %-40s %8.2f ms = %6.2f x parse\n", what, time * 1e3, time / parse);
    };
    line("AgentJSON::decode", "Decode", 1);
    line("one page, document read before", "OnePage", 1);
    line("all 100 pages, per page", "AllPages", taskCount / 100.0);
    line("all 100 pages, together", "AllPages", 1);
    line("one page of a document never read", "OnePageFresh", 1);
    return 0;
}
