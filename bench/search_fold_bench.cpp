// The search fold and match over segment texts, against one pass of libc's memchr over the same bytes
// in the same run: the fold alone (and, for ASCII, the fold eight bytes at a time as it was before);
// the fold with memmem and no check of the bytes first (what every text cost before); the needle's
// check of the bytes alone, with the share of texts it rules out; and `find`, which checks first.
// Texts: the segments of a sample library (tools/make-sample-library: Russian and English speech,
// "бюджет" in about one segment in nine, "квазар" nowhere) and English ASCII sentences.
// Run: search_fold_bench [benchmark flags] [LIBRARY_FOLDER] (40 meetings generated in a temporary
// folder when not given).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "SameRunTimes.h"
#include "WordDraw.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/TempDir.h"
#include "json/AgentJSON.h"
#include "library/LocalLibrary.h"
#include "library/TranscriptReader.h"
#include "platform/SearchFold.h"

namespace {

namespace fs = std::filesystem;
using qivo::unicode::SearchNeedle;
using qivo::unicode::SearchScratch;

struct TextSet {
    std::vector<std::string> texts;
    std::size_t bytes = 0;
};

std::map<std::string, TextSet>& sets() {
    static std::map<std::string, TextSet> all;
    return all;
}

TextSet libraryTexts(const fs::path& folder) {
    const qivo::LocalLibrary library(folder / "support", folder / "recordings", {}, {});
    qivo::TranscriptReader reader(library);
    TextSet set;
    for (const qivo::AgentJSON& meeting : library.meetings()) {
        const qivo::TranscriptDocument& document = reader.read(meeting);
        for (std::size_t i = 0; i < document.size(); ++i) set.texts.emplace_back(document[i].text);
    }
    for (const std::string& text : set.texts) set.bytes += text.size();
    return set;
}

// Sentences of six to twenty words, some capitalised, as many bytes as the library's texts.
TextSet englishTexts(std::size_t bytes) {
    static const char* const words[] = {
        "the",     "review", "of",     "Roadmap", "next", "sprint", "we",      "should", "check",
        "launch",  "notes",  "design", "API",     "okay", "let's",  "backend", "Qivo",   "metrics",
        "Meeting", "and",    "draft",  "client",  "team", "Friday", "budget",  "to",     "feedback",
    };
    qivo::bench::WordDraw next;
    TextSet set;
    while (set.bytes < bytes) {
        std::string text;
        for (std::size_t w = 0, n = 6 + next() % 15; w < n; ++w) {
            if (w > 0) text.push_back(' ');
            text += words[next() % (sizeof words / sizeof words[0])];
        }
        set.bytes += text.size();
        set.texts.push_back(std::move(text));
    }
    return set;
}

void rate(benchmark::State& state, const TextSet& set) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * set.bytes));
}

// One pass of libc over the bytes: the floor.
void floor(benchmark::State& state, const TextSet& set) {
    for (auto _ : state) {
        std::size_t seen = 0;
        for (const std::string& text : set.texts)
            seen += std::memchr(text.data(), '\x01', text.size()) != nullptr;
        benchmark::DoNotOptimize(seen);
    }
    rate(state, set);
}

// ASCII lower-cased eight bytes at a time, as the fold did before (the texts are all ASCII).
void foldEightBytes(benchmark::State& state, const TextSet& set) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    std::string out;
    for (auto _ : state) {
        for (const std::string& text : set.texts) {
            out.resize(text.size());
            std::size_t i = 0;
            for (; i + 8 <= text.size(); i += 8) {
                std::uint64_t word;
                std::memcpy(&word, text.data() + i, 8);
                if ((word & highs) != 0) break;
                word |= ((word + ones * (0x80 - 'A')) & ~(word + ones * (0x7F - 'Z')) & highs) >> 2;
                std::memcpy(out.data() + i, &word, 8);
            }
            for (; i < text.size(); ++i) out[i] = text[i] >= 'A' && text[i] <= 'Z' ? text[i] + 32 : text[i];
            benchmark::DoNotOptimize(out.data());
        }
    }
    rate(state, set);
}

void fold(benchmark::State& state, const TextSet& set) {
    SearchScratch scratch;
    for (auto _ : state) {
        for (const std::string& text : set.texts) benchmark::DoNotOptimize(foldInto(text, scratch).data());
    }
    rate(state, set);
}

// Each text of the set through test, counting the texts it holds true for.
template <typename Test>
void countTexts(benchmark::State& state, const TextSet& set, Test&& test) {
    for (auto _ : state) {
        std::size_t count = 0;
        for (const std::string& text : set.texts) count += test(text) ? 1 : 0;
        benchmark::DoNotOptimize(count);
    }
    rate(state, set);
}

void foldAndMemmem(benchmark::State& state, const TextSet& set, const char* word) {
    const SearchNeedle needle(word);
    SearchScratch scratch;
    countTexts(state, set, [&](const std::string& text) {
        const std::string_view folded = foldInto(text, scratch);
        return ::memmem(folded.data(), folded.size(), needle.folded().data(), needle.folded().size()) !=
               nullptr;
    });
}

void prefilter(benchmark::State& state, const TextSet& set, const char* word) {
    const SearchNeedle needle(word);
    countTexts(state, set, [&](const std::string& text) { return needle.mayOccur(text); });
}

void find(benchmark::State& state, const TextSet& set, const char* word) {
    const SearchNeedle needle(word);
    SearchScratch scratch;
    countTexts(state, set, [&](const std::string& text) { return needle.find(text, scratch).has_value(); });
}

struct Probe {
    const char* set;
    const char* word;
    const char* what;
};
constexpr Probe probes[] = {
    {"library", "квазар", "absent"},
    {"library", "бюджет", "frequent"},
    {"english", "quasar", "absent"},
    {"english", "review", "frequent"},
};

void registerAll() {
    for (const auto& [name, set] : sets()) {
        const TextSet* texts = &set;
        benchmark::RegisterBenchmark(("Floor/" + name).c_str(), floor, *texts);
        benchmark::RegisterBenchmark(("Fold/" + name).c_str(), fold, *texts);
    }
    benchmark::RegisterBenchmark("FoldEightBytes/english", foldEightBytes, sets()["english"]);
    for (const Probe& probe : probes) {
        const TextSet& set = sets()[probe.set];
        const std::string suffix = std::string(probe.set) + "/" + probe.what;
        benchmark::RegisterBenchmark(("FoldAndMemmem/" + suffix).c_str(), foldAndMemmem, set, probe.word);
        benchmark::RegisterBenchmark(("Prefilter/" + suffix).c_str(), prefilter, set, probe.word);
        benchmark::RegisterBenchmark(("Find/" + suffix).c_str(), find, set, probe.word);
    }
}

void summary(const std::map<std::string, double>& seconds) {
    const auto time = [&](const std::string& name) {
        const auto it = seconds.find(name);
        return it == seconds.end() ? 0.0 : it->second;
    };
    std::printf("\nsame-run ratios (time / time):\n");
    for (const auto& [name, set] : sets()) {
        const double floor = time("Floor/" + name);
        std::printf("  %s: %zu texts, %.1f MB; fold %.0f MB/s = %.2f x memchr's pass\n", name.c_str(),
                    set.texts.size(), static_cast<double>(set.bytes) / 1e6,
                    static_cast<double>(set.bytes) / 1e6 / time("Fold/" + name),
                    time("Fold/" + name) / floor);
    }
    std::printf("  fold of ASCII, before (eight bytes at a time) / now: %.2f x\n",
                time("FoldEightBytes/english") / time("Fold/english"));
    for (const Probe& probe : probes) {
        const std::string suffix = std::string(probe.set) + "/" + probe.what;
        const SearchNeedle needle(probe.word);
        std::size_t ruledOut = 0;
        for (const std::string& text : sets()[probe.set].texts) ruledOut += !needle.mayOccur(text);
        std::printf(
            "  %s %s word: %.1f %% of texts ruled out by their bytes; the check %.2f x memchr's pass; "
            "find / (fold + memmem) %.2f\n",
            probe.set, probe.what, 100.0 * static_cast<double>(ruledOut) / sets()[probe.set].texts.size(),
            time("Prefilter/" + suffix) / time("Floor/" + std::string(probe.set)),
            time("Find/" + suffix) / time("FoldAndMemmem/" + suffix));
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path();
    std::optional<qivo::test::TempDir> generated;
    if (folder.empty()) {
        generated.emplace();
        folder = generated->path();
        qivo::test::ChildProcess child(QIVO_SAMPLE_LIBRARY, {folder.string(), "40"});
        child.readAll(std::chrono::minutes(5));
        child.wait(std::chrono::minutes(1));
    }
    sets()["library"] = libraryTexts(folder);
    sets()["english"] = englishTexts(sets()["library"].bytes);
    registerAll();
    summary(qivo::bench::runBenchmarks(argc, argv));
    return 0;
}
