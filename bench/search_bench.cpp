// qivo_search over a generated 1,000-meeting library (tools/make-sample-library: about 770 MB of
// transcript JSON with word timings), after an untimed warm-up so the files are in the page cache,
// for an absent word and for a word with tens of thousands of hits:
//   - the scan in this process at 1, 2, 4 and all cores (a child pinned with taskset, so the worker
//     pool is sized to those cores), as MB/s of transcript JSON and MB/s per core, wall and CPU time,
//     beside `rg -F -i -c` of the same word over the same files under the same taskset, taking turns
//     in the same run;
//   - where one core's time goes: reading the files, simdjson's validating parse and its first stage
//     alone, the transcript reader and the search reader as a whole (read, parse or walk), folding
//     and matching the segment texts, the SHA-256 of the bytes;
//   - end to end over one stdio session of the real binary (all cores): peak RSS after its first two
//     searches (the absent word, then the frequent one), then timings and the peak after them.
// Run: search_bench [LIBRARY_FOLDER] (generated into /tmp/qivo-search-bench when not given or empty);
// search_bench --one-core [LIBRARY_FOLDER] gives the one-core scans and stages alone, leaving the
// other cores to whoever shares the machine; search_bench --two-searches LIBRARY_FOLDER gives the
// peak of a fresh session's two searches alone.
// Not a Google Benchmark: whole scans of processes pinned to cores are measured.
#include <fcntl.h>
#include <sched.h>
#include <simdjson.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "StdioClient.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/ProcessStatus.h"
#include "json/AgentJSON.h"
#include "library/LocalLibrary.h"
#include "library/SearchTranscriptReader.h"
#include "library/TranscriptReader.h"
#include "platform/Files.h"
#include "platform/Memory.h"
#include "platform/SearchFold.h"
#include "platform/Sha256.h"
#include "platform/WorkerPool.h"
#include "service/Search.h"

namespace {

namespace fs = std::filesystem;
using qivo::AgentJSON;

constexpr const char* frequentWord = "бюджет";
constexpr const char* absentWord = "квазар";

using qivo::bench::millisecondsOf;

double median(const std::vector<double>& values) {
    return qivo::bench::percentile(values, 0.5);
}

qivo::LocalLibrary libraryAt(const fs::path& folder) {
    return qivo::LocalLibrary(folder / "support", folder / "recordings", {}, {});
}

// User and system time of this process so far, or of its waited-for children.
double cpuMilliseconds(int who = RUSAGE_SELF) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

AgentJSON arguments(const char* word) {
    return AgentJSON::object({{"query", word}});
}

// Child mode: median of runs scans in this process (pool sized to the affinity mask), and the hits.
int measure(const fs::path& folder, const char* word, int runs) {
    const qivo::LocalLibrary library = libraryAt(folder);
    double total = 0;
    std::vector<double> times;
    std::vector<double> cpu;
    qivo::search(library, arguments(word), {}, {});
    for (int i = 0; i < runs; ++i) {
        const double before = cpuMilliseconds();
        times.push_back(millisecondsOf(
            [&] { total = *qivo::search(library, arguments(word), {}, {})["total"].number(); }));
        cpu.push_back(cpuMilliseconds() - before);
    }
    std::printf("%.3f %.0f %.3f\n", median(times), total, median(cpu));
    return 0;
}

// Child mode: one core's time by stage, over every transcript of the library.
int breakdown(const fs::path& folder) {
    const qivo::LocalLibrary library = libraryAt(folder);
    const std::vector<AgentJSON> meetings = library.meetings();
    std::vector<fs::path> files;
    for (const AgentJSON& meeting : meetings) files.push_back(library.artifact(meeting, "transcript"));

    qivo::platform::ReadBuffer buffer(0, simdjson::SIMDJSON_PADDING);
    const auto readAll = [&] {
        for (const fs::path& file : files)
            qivo::platform::readFile(file, qivo::LocalLibrary::documentLimit, buffer);
    };
    std::vector<std::string> documents;
    for (const fs::path& file : files)
        documents.push_back(qivo::platform::readFile(file, qivo::LocalLibrary::documentLimit));
    simdjson::dom::parser parser;
    const auto parseAll = [&] {
        for (const std::string& document : documents) {
            simdjson::dom::element root;
            if (parser.parse(document).get(root) != simdjson::SUCCESS) std::exit(1);
        }
    };
    // The first stage may read a block past the end.
    for (std::string& document : documents) document.reserve(document.size() + simdjson::SIMDJSON_PADDING);
    std::unique_ptr<simdjson::internal::dom_parser_implementation> stage;
    const auto indexAll = [&] {
        for (const std::string& document : documents) {
            if ((!stage || stage->capacity() < document.size()) &&
                simdjson::get_active_implementation()->create_dom_parser_implementation(
                    document.size(), 1025, stage) != simdjson::SUCCESS)
                std::exit(1);
            if (stage->stage1(reinterpret_cast<const std::uint8_t*>(document.data()), document.size(),
                              simdjson::stage1_mode::regular) != simdjson::SUCCESS)
                std::exit(1);
        }
    };
    qivo::SearchTranscriptReader searchReader(library);
    const auto searchReaderAll = [&] {
        for (const AgentJSON& meeting : meetings) {
            if (searchReader.readUnguarded(meeting).handedOver()) std::exit(1);
        }
    };
    qivo::TranscriptReader reader(library);
    std::vector<std::string> texts;
    for (const AgentJSON& meeting : meetings) {
        const qivo::TranscriptDocument& document = reader.read(meeting);
        for (std::size_t i = 0; i < document.size(); ++i) texts.emplace_back(document[i].text);
    }
    const auto readerAll = [&] {
        for (const AgentJSON& meeting : meetings) reader.read(meeting);
    };
    qivo::unicode::SearchScratch scratch;
    const auto matchAll = [&](const char* word) {
        const qivo::unicode::SearchNeedle needle(word);
        std::size_t hits = 0;
        for (const std::string& text : texts) hits += needle.find(text, scratch).has_value();
        return hits;
    };
    const auto digestAll = [&] {
        for (const std::string& document : documents) qivo::hash(document);
    };
    // The digest of each file right after reading it, while its bytes are in cache, and in 64 KiB
    // pieces as they are read.
    const auto readDigestAll = [&] {
        for (const fs::path& file : files)
            qivo::hash(qivo::platform::readFile(file, qivo::LocalLibrary::documentLimit, buffer));
    };
    std::vector<char> piece(std::size_t{64} << 10);
    const auto readPiecesDigestAll = [&] {
        for (const fs::path& file : files) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            qivo::Hasher hasher;
            for (ssize_t got = 0; (got = ::read(fd, piece.data(), piece.size())) > 0;)
                hasher.update(std::string_view(piece.data(), static_cast<std::size_t>(got)));
            ::close(fd);
            hasher.digest();
        }
    };
    std::size_t bytes = 0;
    std::size_t textBytes = 0;
    for (const std::string& document : documents) bytes += document.size();
    for (const std::string& text : texts) textBytes += text.size();

    const auto report = [&](const char* what, double ms) {
        std::printf("    %-44s %8.1f ms  %7.0f MB/s of transcript JSON\n", what, ms, bytes / 1e3 / ms);
    };
    std::printf("  one core, by stage (%zu transcripts, %.0f MB, %zu segments, %.0f MB of segment text):\n",
                files.size(), bytes / 1e6, texts.size(), textBytes / 1e6);
    readAll();
    report("read the files into a kept buffer",
           median({millisecondsOf(readAll), millisecondsOf(readAll), millisecondsOf(readAll)}));
    report("simdjson DOM parse (validating)",
           median({millisecondsOf(parseAll), millisecondsOf(parseAll), millisecondsOf(parseAll)}));
    report("simdjson first stage alone (structural index)",
           median({millisecondsOf(indexAll), millisecondsOf(indexAll), millisecondsOf(indexAll)}));
    report("transcript reader: read, parse, registry guard",
           median({millisecondsOf(readerAll), millisecondsOf(readerAll), millisecondsOf(readerAll)}));
    report("search reader: read, index, walk",
           median({millisecondsOf(searchReaderAll), millisecondsOf(searchReaderAll),
                   millisecondsOf(searchReaderAll)}));
    for (const char* word : {absentWord, frequentWord}) {
        std::size_t hits = 0;
        const double ms = median({millisecondsOf([&] { hits = matchAll(word); }),
                                  millisecondsOf([&] { hits = matchAll(word); }),
                                  millisecondsOf([&] { hits = matchAll(word); })});
        const std::string what =
            std::string("fold and match the texts, ") + word + " (" + std::to_string(hits) + " hits)";
        report(what.c_str(), ms);
    }
    report("SHA-256 of every transcript (only hit meetings pay it)",
           median({millisecondsOf(digestAll), millisecondsOf(digestAll), millisecondsOf(digestAll)}));
    report("read, then SHA-256 of the bytes in cache",
           median({millisecondsOf(readDigestAll), millisecondsOf(readDigestAll),
                   millisecondsOf(readDigestAll)}));
    report("read and SHA-256 in 64 KiB pieces",
           median({millisecondsOf(readPiecesDigestAll), millisecondsOf(readPiecesDigestAll),
                   millisecondsOf(readPiecesDigestAll)}));
    return 0;
}

std::string runChild(const std::string& program, const std::vector<std::string>& arguments) {
    qivo::test::ChildProcess child(program, arguments);
    std::string output = child.readAll(std::chrono::minutes(10));
    child.wait(std::chrono::minutes(1));
    return output;
}

// The first CPU this process may run on: children are pinned from there, so a bench started under
// taskset keeps its children on the cores it was given.
int firstCPU() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) return cpu;
    }
    return 0;
}

std::string cores(int count) {
    const int first = firstCPU();
    return std::to_string(first) + "-" + std::to_string(first + count - 1);
}

}  // namespace

int main(int argc, char** argv) {
    // As the helper does at start-up, so the in-process figures match the binary's.
    qivo::platform::returnLargeBlocksAtOnce();
    if (argc == 5 && std::string(argv[1]) == "--measure")
        return measure(argv[2], argv[3], std::atoi(argv[4]));
    if (argc == 3 && std::string(argv[1]) == "--breakdown") return breakdown(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "--two-searches") {
        qivo::bench::StdioClient session(fs::path(argv[2]) / "support", fs::path(argv[2]) / "recordings");
        for (const char* word : {absentWord, frequentWord}) {
            session.call("qivo_search", std::string(R"({"query":")") + word + "\"}");
            std::printf("after %s: peak %.1f MiB; ", word, qivo::test::peakMiB(session.pid()));
        }
        std::printf("peak %.1f MiB, now anonymous %.1f MiB, file %.1f MiB\n",
                    qivo::test::peakMiB(session.pid()),
                    qivo::test::statusField(session.pid(), "RssAnon") / 1024.0,
                    qivo::test::statusField(session.pid(), "RssFile") / 1024.0);
        return 0;
    }

    const bool oneCore = argc > 1 && std::string(argv[1]) == "--one-core";
    if (oneCore) {
        --argc;
        ++argv;
    }
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/qivo-search-bench");
    if (!fs::exists(folder / "support" / "library.json")) {
        std::printf("generating the sample library in %s ...\n", folder.c_str());
        if (runChild(QIVO_SAMPLE_LIBRARY, {folder.string()}).size() > 0) return 1;
    }
    std::size_t bytes = 0;
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder / "support" / "Library")) {
        if (!entry.is_regular_file()) continue;
        bytes += entry.file_size();
        files.push_back(entry.path().string());
    }
    const double megabytes = static_cast<double>(bytes) / 1e6;
    const std::string self = fs::canonical("/proc/self/exe").string();
    const int all = static_cast<int>(qivo::platform::WorkerPool::availableCPUs());
    std::printf("qivo_search full scan: %zu transcripts, %.0f MB of transcript JSON, %d CPUs\n", files.size(),
                megabytes, all);

    // Warm-up, untimed: the files into the page cache.
    runChild("/usr/bin/rg", {"-F", "-i", "-c", absentWord, (folder / "support" / "Library").string()});
    runChild(self, {"--measure", folder.string(), absentWord, "1"});

    const bool haveRipgrep = fs::exists("/usr/bin/rg");
    for (const char* word : {absentWord, frequentWord}) {
        std::printf("  word %s:\n", word);
        std::vector<int> counts = oneCore ? std::vector<int>{1} : std::vector<int>{1, 2, 4, all};
        counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
        for (int count : counts) {
            if (count > all) continue;
            // Ours and rg take turns, so both see the same load on these shared cores.
            std::vector<double> ours;
            std::vector<double> oursCPU;
            std::vector<double> rg;
            std::vector<double> rgCPU;
            double hits = 0;
            for (int round = 0; round < 5; ++round) {
                double ms = 0;
                double cpu = 0;
                std::sscanf(runChild("/usr/bin/taskset",
                                     {"-c", cores(count), self, "--measure", folder.string(), word, "1"})
                                .c_str(),
                            "%lf %lf %lf", &ms, &hits, &cpu);
                ours.push_back(ms);
                oursCPU.push_back(cpu);
                if (!haveRipgrep) continue;
                // rg does nothing but the search: its whole CPU time counts.
                const double before = cpuMilliseconds(RUSAGE_CHILDREN);
                rg.push_back(millisecondsOf([&] {
                    runChild("/usr/bin/taskset",
                             {"-c", cores(count), "/usr/bin/rg", "-j", std::to_string(count), "-F", "-i",
                              "-c", word, (folder / "support" / "Library").string()});
                }));
                rgCPU.push_back(cpuMilliseconds(RUSAGE_CHILDREN) - before);
            }
            const double ms = median(ours);
            std::printf(
                "    %2d cores: ours %7.1f ms (CPU %7.1f ms) %6.0f MB/s (%4.0f MB/s per core), %.0f hits",
                count, ms, median(oursCPU), megabytes / ms * 1e3, megabytes / ms * 1e3 / count, hits);
            if (haveRipgrep)
                std::printf("; rg -F -i -c %6.1f ms (CPU %6.1f ms): ours / rg wall %.2f, CPU %.2f",
                            median(rg), median(rgCPU), ms / median(rg), median(oursCPU) / median(rgCPU));
            std::printf("\n");
        }
    }
    std::printf("%s",
                runChild("/usr/bin/taskset", {"-c", cores(1), self, "--breakdown", folder.string()}).c_str());
    if (oneCore) return 0;

    qivo::bench::StdioClient session(folder / "support", folder / "recordings");
    const auto search = [&session](const char* word) {
        session.call("qivo_search", std::string(R"({"query":")") + word + "\"}");
    };
    search(absentWord);
    search(frequentWord);
    std::printf("  peak RSS of the server after its first two searches: %.0f MB\n",
                qivo::test::peakMiB(session.pid()));
    for (int i = 0; i < 3; ++i) search(absentWord);
    for (const char* word : {absentWord, frequentWord}) {
        std::vector<double> times;
        for (int i = 0; i < 10; ++i) times.push_back(millisecondsOf([&] { search(word); }));
        std::printf("  end to end over stdio, %s: median %.1f ms (%.0fx faster than 10 s)\n", word,
                    median(times), 1e4 / median(times));
    }
    std::printf("  peak RSS of the server after all of them: %.0f MB\n", qivo::test::peakMiB(session.pid()));
    std::printf(
        "budget on all cores: absent word ours / rg wall <= 2.5 and CPU <= 3.5, frequent word wall <= 3.5;\n"
        "        peak RSS <= 64 MB; one core >= 800 MB/s\n");
    return 0;
}
