// A deterministic, realistic transcript document for the JSON benchmarks: segments with speakers,
// times and word arrays, mixed Cyrillic and Latin text.
#pragma once

#include <cstdint>
#include <string>

#include "WordDraw.h"

namespace qivo::bench {

// Builds the JSON as text, segment by segment, until the size reaches targetBytes. The size is
// checked only before a segment, so the result runs past the target by up to one segment and the
// closing brackets; a target of 0 gives an empty segments array.
inline std::string transcriptDocument(std::size_t targetBytes) {
    // Words go into the JSON unescaped, so none may hold a double quote, backslash or control
    // character.
    static const char* const words[] = {
        "проект", "встреча", "задача",   "срок",    "бюджет", "команда", "релиз",   "отчёт",
        "клиент", "договор", "deadline", "roadmap", "sprint", "review",  "backend", "metrics",
        "launch", "design",  "API",      "Qivo",    "ну",     "да",      "okay",    "так",
        "значит", "let's",   "check",    "это",     "важно",  "next",
    };
    constexpr std::size_t wordCount = sizeof words / sizeof words[0];
    // Starts from the same state on each call, so a larger document begins with the segments of a
    // smaller one. Adding or reordering draws changes all the text after them.
    WordDraw next;

    std::string out =
        R"({"version":2,"meetingID":"0F8FAD5B-D9CB-469F-A165-70867728950E","language":"ru","segments":[)";
    double clock = 0;
    for (std::size_t segment = 0; out.size() < targetBytes; ++segment) {
        if (segment > 0) out.push_back(',');
        // 6 to 23 words.
        std::size_t n = 6 + next() % 18;
        double start = clock;
        std::string text;
        std::string wordArray;
        for (std::size_t w = 0; w < n; ++w) {
            const char* word = words[next() % wordCount];
            if (w > 0) {
                text.push_back(' ');
                wordArray.push_back(',');
            }
            text += word;
            double wordStart = clock;
            // A word lasts 0.18 to 0.579 s and the next starts where it ends.
            clock += 0.18 + static_cast<double>(next() % 400) / 1000.0;
            // The confidence draw always has three digits, 700 to 999, so it can follow "0."
            // without padding: 0.700 to 0.999.
            wordArray += R"({"word":")" + std::string(word) + R"(","start":)" + std::to_string(wordStart) +
                         R"(,"end":)" + std::to_string(clock) + R"(,"confidence":0.)" +
                         std::to_string(700 + next() % 300) + "}";
        }
        out += R"({"id":)" + std::to_string(segment) + R"(,"speaker":"S)" + std::to_string(next() % 4) +
               R"(","track":"mic","start":)" + std::to_string(start) + R"(,"end":)" + std::to_string(clock) +
               R"(,"text":")" + text + R"(","words":[)" + wordArray + "]}";
        // Half a second of silence separates segments.
        clock += 0.5;
    }
    out += "]}";
    return out;
}

}  // namespace qivo::bench
