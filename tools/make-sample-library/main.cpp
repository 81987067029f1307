// make-sample-library: writes a deterministic, realistic recorder library for benchmarks and demos:
// <folder>/support (registry, accepted transcripts with word timings, tasks) and <folder>/recordings
// (root identity, speaker and summary sidecars). Speech mixes Russian and English; the word "бюджет"
// is planted in about one segment in nine, and "квазар" never occurs, so a search has a frequent and
// an absent word to look for.
//   make-sample-library [--] FOLDER [MEETINGS=1000] [TRANSCRIPT_BYTES=770000]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json/AgentJSON.h"

namespace {

namespace fs = std::filesystem;
using qivo::AgentJSON;
using qivo::JSONArray;

// The buffer fits 36 characters and the terminator. The first group is n itself, so different
// numbers give different ids; the product in the last group may wrap at 32 bits without harming
// that. For n = 1 the result is 00000001-0000-4000-8000-000000001EEF.
std::string uuid(unsigned n) {
    char text[37];
    std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", n, n * 7919u);
    return text;
}

// xorshift64: the same library on every machine.
struct Random {
    // Must not be 0: shifts and xors of 0 stay 0, and every draw would then be the same.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // n must be above 0, and the result is 0 to n - 1. Each call advances the state, so adding,
    // dropping or reordering a draw changes everything generated after it.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// Words go into the JSON unescaped, so none may contain a quote or a backslash. "бюджет" is left
// out on purpose of the count: in transcripts it comes only from planting.
const char* const vocabulary[] = {
    "проект",   "встреча",  "задача",    "срок",   "команда",  "релиз",       "отчёт",
    "клиент",   "договор",  "ну",        "да",     "так",      "значит",      "это",
    "важно",    "давайте",  "посмотрим", "сейчас", "потом",    "Ёлкин",       "предлагаю",
    "согласен", "вопрос",   "решение",   "неделя", "пятница",  "понедельник", "дизайн",
    "тест",     "deadline", "roadmap",   "sprint", "review",   "backend",     "metrics",
    "launch",   "design",   "API",       "Qivo",   "okay",     "let's",       "check",
    "next",     "Müller",   "café",      "résumé", "pipeline", "feedback",    "draft",
};
constexpr std::size_t vocabularySize = sizeof vocabulary / sizeof vocabulary[0];
const char* const speakers[] = {"remote.1", "remote.2", "remote.3", "me", "others", "nearby"};

// A sample library needs no durability: plain writes, no syncs.
void write(const fs::path& file, const std::string& bytes) {
    // Creates the missing parent folders, so callers can write in any order; an existing file is
    // replaced.
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open is caught here too, because a write to a failed stream leaves it failed.
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

std::string transcript(Random& random, std::size_t targetBytes) {
    std::string out = R"({"schemaVersion":1,"language":"ru","segments":[)";
    double clock = 0;
    // The size is tested before each segment, so the text runs past the target by up to one whole
    // segment and the closing brackets, and the JSON is complete whatever the target. A target
    // smaller than the opening text gives an empty segment list.
    for (std::size_t segment = 0; out.size() < targetBytes; ++segment) {
        if (segment > 0) out.push_back(',');
        const std::size_t count = 6 + random.below(15);
        // A segment has 6 to 20 words. The value count means no planted word, since the word index
        // stops at count - 1.
        const std::size_t planted = random.below(9) == 0 ? random.below(count) : count;
        const double start = clock;
        std::string text;
        std::string words;
        for (std::size_t w = 0; w < count; ++w) {
            const char* word = w == planted ? "бюджет" : vocabulary[random.below(vocabularySize)];
            if (w > 0) {
                text.push_back(' ');
                words.push_back(',');
            }
            text += word;
            const double wordStart = clock;
            // A word lasts 0.18 to 0.579 s, and the next one starts where it ends, so word times
            // never run backwards.
            clock += 0.18 + static_cast<double>(random.below(400)) / 1000.0;
            // The draw gives 700 to 999, always three digits, so it can follow "0." directly as
            // 0.700 to 0.999.
            words += R"({"word":")" + std::string(word) + R"(","start":)" + number(wordStart) + R"(,"end":)" +
                     number(clock) + R"(,"confidence":0.)" + std::to_string(700 + random.below(300)) + "}";
        }
        // The bound must match the number of entries in speakers.
        const char* speaker = speakers[random.below(6)];
        out += R"({"id":)" + std::to_string(segment) + R"(,"startTime":)" + number(start) + R"(,"endTime":)" +
               number(clock) + R"(,"speaker":")" + speaker + R"(","lane":")" +
               (std::string(speaker) == "me" ? "me" : "others") + R"(","text":")" + text + R"(","words":[)" +
               words + "]}";
        // Leaves half a second of silence, so the next segment starts after this one's end.
        clock += 0.5;
    }
    out += "]}";
    return out;
}

constexpr const char* usage =
    "usage: make-sample-library [--] FOLDER [MEETINGS] [TRANSCRIPT_BYTES]\n"
    "Writes FOLDER/support and FOLDER/recordings (default 1000 meetings of 770000 transcript bytes).\n";

// The operands, or none after printing the usage (to stdout for --help). Every argument that starts
// with "-" is an option, so a mistyped one never becomes the folder; a folder named so comes after "--".
std::optional<std::vector<std::string>> operands(int argc, char** argv, int& status) {
    std::vector<std::string> operands;
    bool optionsEnded = false;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        // After "--" everything is an operand, even a second "--". An empty argument does not
        // start with "-", so it counts as an operand as well.
        if (optionsEnded || !argument.starts_with('-')) {
            operands.emplace_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else {
            const bool help = argument == "--help";
            std::fputs(usage, help ? stdout : stderr);
            // status is set only when nothing is returned: 0 for requested help, 2 for wrong
            // usage. main passes it on as the exit code.
            status = help ? 0 : 2;
            return std::nullopt;
        }
    }
    if (operands.empty() || operands.size() > 3) {
        std::fputs(usage, stderr);
        status = 2;
        return std::nullopt;
    }
    return operands;
}

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    const std::optional<std::vector<std::string>> arguments = operands(argc, argv, status);
    if (!arguments) return status;
    const std::size_t count = arguments->size();
    const fs::path folder = (*arguments)[0];
    const unsigned meetings = count > 1 ? static_cast<unsigned>(std::atoi((*arguments)[1].c_str())) : 1000;
    const std::size_t transcriptBytes =
        count > 2 ? static_cast<std::size_t>(std::atoll((*arguments)[2].c_str())) : 770000;
    const fs::path support = folder / "support";
    const fs::path recordings = folder / "recordings";
    // One generator serves all the transcripts in turn, so each depends on those before it. With
    // the same transcript size, a run with more meetings repeats the transcripts of a smaller run
    // and then adds to them.
    Random random;

    // The same id goes into the root identity file and into every registry entry, which ties the
    // entries to this recordings folder.
    const std::string rootID = uuid(0xA0DE);
    write(recordings / ".qivo-library.json", AgentJSON::object({{"rootID", rootID}}).text());
    JSONArray entries;
    for (unsigned i = 0; i < meetings; ++i) {
        const std::string id = uuid(i + 1);
        const std::string project = "2024/meeting-" + std::to_string(i);
        char created[32];
        // Days stop at 28, so the date exists in every month. For i = 30 this gives
        // 2024-07-03T06:30:00Z.
        std::snprintf(created, sizeof created, "2024-%02u-%02uT%02u:%02u:00Z", 1 + i % 12, 1 + i % 28, i % 24,
                      i % 60);
        // The accepted revision, the artifact's revision and the file name r2.json belong
        // together, and the file itself is written just below under the entry's id. Project ids
        // repeat after eight meetings, while each meeting has its own project folder.
        entries.push_back(AgentJSON::object({
            {"id", id},
            {"title", (i % 10 == 0 ? "Бюджет: " : "Weekly product sync #") + std::to_string(i)},
            {"details", "Agenda: roadmap, hiring, the launch plan and open questions."},
            {"createdAt", std::string(created)},
            {"projectID", uuid(0xF000 + i % 8)},
            {"project", project},
            {"fileName", "recording.m4a"},
            {"rootID", rootID},
            {"acceptedRevision", 2},
            {"durationSeconds", 3600},
            {"state", "ready"},
            {"participants", AgentJSON::array({"Ann", "Bob"})},
            {"artifacts",
             AgentJSON::array({AgentJSON::object(
                 {{"role", "transcript"},
                  {"revision", 2},
                  {"status", "ready"},
                  {"location", AgentJSON::object({{"base", "library"}, {"path", "r2.json"}})}})})},
        }));
        write(support / "Library" / id / "r2.json", transcript(random, transcriptBytes));
        // Names only remote.1 and remote.2; the other speakers that a transcript may use have no
        // entry here.
        write(
            recordings / project / "recording.speakers.json",
            R"({"speakers":{"remote.1":{"name":"Анна","revision":2},"remote.2":{"name":"Bob","revision":2}}})");
        write(recordings / project / "recording.summary.json",
              R"({"schemaVersion":1,"generations":[{"id":"g1","sections":[{"title":"Итоги","items":[)"
              R"({"text":"Обсудили бюджет и сроки релиза."},{"text":"Next: review the roadmap."}]}]}]})");
    }
    // Written after the loop, once the list is complete; entries is moved from and must not be
    // used afterwards.
    write(support / "library.json",
          AgentJSON::object({{"version", 4}, {"recordings", std::move(entries)}}).text());
    // MCP on with every module, as a private settings file.
    write(support / "MCP" / "access.json",
          R"({"allowMeetingWrites":false,"allowTaskWrites":false,"enabled":true,)"
          R"("modules":{"meetings":true,"tasks":true},"version":1})");
    // The permissions come after the write, because that creates both the folder and the file.
    // replace drops whatever group and others had, leaving 700 on the folder and 600 on the file.
    fs::permissions(support / "MCP", fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(support / "MCP" / "access.json", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);

    JSONArray tasks;
    // Every fifth title has the frequent search word, 40 of the 200. The order keys 1000 to 1199
    // all have four digits, so they sort the same as text and as numbers.
    for (unsigned t = 0; t < 200; ++t) {
        tasks.push_back(
            AgentJSON::object({{"id", uuid(0x7000 + t)},
                               {"projectID", uuid(0xD000)},
                               {"title", t % 5 == 0 ? "Согласовать бюджет" : "Prepare the launch notes"},
                               {"notes", "From the weekly sync"},
                               {"orderKey", std::to_string(1000 + t)}}));
    }
    // The one project listed has the id that every task refers to.
    write(support / "tasks.json",
          AgentJSON::object({{"version", 1},
                             {"projects", AgentJSON::array({AgentJSON::object({{"id", uuid(0xD000)}})})},
                             {"tasks", std::move(tasks)}})
              .text());
    return 0;
}
