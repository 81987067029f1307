/*
 * Renders JSON segments to speaker lines and checks the text, the line table and the pages cut
 * from it. Offsets, counts and budgets are in Unicode scalars, but a line also holds its byte
 * position, because slicing the UTF-8 text needs bytes. renderJSON numbers the segments and
 * renders them with an optional directory of names; oneLine wraps a body in a single segment for
 * the paging tests. A page starts at a scalar offset, and its end is the offset to pass for the
 * next page until it reaches the count.
 */
#include "transcript/TranscriptText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/Unicode.h"

namespace qivo {
namespace {

using TranscriptText::Rendering;

// segments must be a JSON array, because the result of array() is dereferenced directly. Indices
// start at 0 and come back as firstSegment and lastSegment of a line. The null directory leaves
// speakers with their default labels.
Rendering renderJSON(const char* segments, const char* directory = "null") {
    std::vector<std::pair<std::size_t, AgentJSON>> entries;
    std::size_t index = 0;
    const AgentJSON list = AgentJSON::decode(segments);
    for (const AgentJSON& segment : *list.array()) entries.emplace_back(index++, segment);
    return TranscriptText::render(entries, AgentJSON::decode(directory));
}

TEST(TranscriptText, RenderingRules) {
    struct Case {
        const char* name;
        const char* segments;
        const char* text;
    };
    // The pause is the next start minus the end so far: 3 - 1 = 2 joins, while 3.01 - 1 = 2.01 and
    // 4 - 5 = -1 do not. A joined line keeps the first start and takes the last end, so in the
    // whitespace case the end goes 1, 2, 9, 3 and prints as 00:03. A missing or non-numeric start
    // counts as 0, and a missing end as the start.
    const Case cases[] = {
        {"no segments", "[]", ""},
        {"a pause of exactly 2 s joins",
         R"([{"speaker":"remote.1","startTime":0,"endTime":1,"text":"Hello"},
             {"speaker":"remote.1","startTime":3,"endTime":4,"text":"world"}])",
         "[00:00–00:04] Участник 1: Hello world"},
        {"a pause of 2.01 s does not",
         R"([{"speaker":"remote.1","startTime":0,"endTime":1,"text":"a"},
             {"speaker":"remote.1","startTime":3.01,"endTime":4,"text":"b"}])",
         "[00:00–00:01] Участник 1: a\n[00:03–00:04] Участник 1: b"},
        {"a negative pause does not",
         R"([{"speaker":"remote.1","startTime":0,"endTime":5,"text":"a"},
             {"speaker":"remote.1","startTime":4,"endTime":6,"text":"b"}])",
         "[00:00–00:05] Участник 1: a\n[00:04–00:06] Участник 1: b"},
        {"no second space after whitespace; empty text moves the end, even backwards",
         R"([{"lane":"me","startTime":0,"endTime":1,"text":"Hello "},
             {"lane":"me","startTime":1,"endTime":2,"text":"world"},
             {"lane":"me","startTime":2,"endTime":9},
             {"lane":"me","startTime":9,"endTime":3,"text":""}])",
         "[00:00–00:03] Я: Hello world"},
        {"another lane or participant starts a line",
         R"([{"speaker":"remote.1","lane":"others","text":"a"},{"speaker":"remote.1","lane":"mixed","text":"b"},
             {"speaker":"remote.2","lane":"mixed","text":"c"}])",
         "[00:00–00:00] Участник 1: a\n[00:00–00:00] Участник 1: b\n[00:00–00:00] Участник 2: c"},
        {"collective speakers never join",
         R"([{"speaker":"others","text":"a"},{"speaker":"others","text":"b"},{"speaker":"group","text":"c"}])",
         "[00:00–00:00] Другие участники: a\n[00:00–00:00] Другие участники: b\n"
         "[00:00–00:00] Несколько голосов: c"},
        {"gaps: paused, a lane of the table, a lane outside it, with text",
         R"([{"isGap":true,"gapCause":"paused","startTime":60,"endTime":65},
             {"isGap":true,"lane":"me","startTime":65,"endTime":70,"text":"x"},
             {"isGap":true,"lane":"mic"},{"isGap":true},{"isGap":true,"lane":"mixed","gapCause":7}])",
         "[01:00–01:05] (пауза записи)\n[01:05–01:10] (пропуск звука: микрофон) x\n"
         "[00:00–00:00] (пропуск звука: mic)\n[00:00–00:00] (пропуск звука: собеседники)\n"
         "[00:00–00:00] (пропуск звука: запись)"},
        {"a gap breaks a turn",
         R"([{"lane":"me","text":"a"},{"lane":"me","isGap":true},{"lane":"me","text":"b"}])",
         "[00:00–00:00] Я: a\n[00:00–00:00] (пропуск звука: микрофон)\n[00:00–00:00] Я: b"},
        {"non-objects and defaults", R"([3, {"startTime":"1","endTime":null}, {"startTime":7}])",
         "[00:00–00:00] Другие участники: \n[00:00–00:00] Другие участники: \n"
         "[00:07–00:07] Другие участники: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rendering r = renderJSON(c.segments);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.count, unicode::scalarCount(r.text));
        // Lines start at offset 0 and right after each "\n".
        std::size_t expected = 0;
        // The segment texts hold no newline of their own, so each newline ends a line. In the 2.01
        // s case the first line is 26 scalars of heading, one letter and the newline, so the
        // second starts at scalar 28 but at byte 38: the dash takes three bytes and each of the
        // eight Cyrillic letters two.
        for (const TranscriptText::Line& line : r.lines) {
            EXPECT_EQ(line.offset, expected);
            EXPECT_EQ(line.byte, unicode::scalarPrefix(r.text, line.offset));
            const std::size_t newline = r.text.find('\n', line.byte);
            if (newline != std::string::npos) expected = unicode::scalarCount(r.text.substr(0, newline + 1));
        }
    }
}

TEST(TranscriptText, JoinedLinesStayWithinTheScalarLimit) {
    // The limit covers the spoken text without its heading: 1198 letters, a space and "b" make
    // 1200, and " c" would make 1202.
    const std::string long1198(1198, 'a');
    const std::string segments = R"([{"speaker":"remote.1","text":")" + long1198 +
                                 R"("},{"speaker":"remote.1","text":"b"},{"speaker":"remote.1","text":"c"}])";
    const Rendering r = renderJSON(segments.c_str());
    ASSERT_EQ(r.lines.size(), 2u);
    // With its joining space "b" makes the line exactly 1,200 scalars long; "c" no longer fits.
    EXPECT_EQ(r.text, "[00:00–00:00] Участник 1: " + long1198 + " b\n[00:00–00:00] Участник 1: c");
    EXPECT_EQ(r.lines[0].firstSegment, 0u);
    EXPECT_EQ(r.lines[0].lastSegment, 1u);
    EXPECT_EQ(r.lines[1].firstSegment, 2u);
    // 26 scalars of heading, 1200 of text and the newline put the second line at 1227.
    EXPECT_EQ(r.lines[1].offset, 26 + 1200 + 1u);
    // Scalars, not bytes: 1,200 Cyrillic letters still fit one line.
    std::string cyrillic;
    for (int i = 0; i < 600; ++i) cyrillic += "ж";
    // The letter takes two bytes, so substr(2) drops exactly one of them: 600 + 1 + 599 is 1200
    // scalars, though 2399 bytes.
    const std::string two = R"([{"lane":"me","text":")" + cyrillic + R"("},{"lane":"me","text":")" +
                            cyrillic.substr(2) + R"("}])";
    EXPECT_EQ(renderJSON(two.c_str()).lines.size(), 1u);
}

TEST(TranscriptText, SharedNamesCarryTheParticipantId) {
    // Ann belongs to two listed participants, so both get their id. Bob is shared by remote.2 and
    // speaker.4, but speaker.4 is not in the participant list below, and neither gets one.
    // remote.3 occurs only in a gap and is not listed either.
    const Rendering r = renderJSON(
        R"([{"speaker":"remote.1","text":"a"},{"speaker":"me","text":"b"},{"speaker":"remote.2","text":"c"},
            {"isGap":true,"speaker":"remote.3"},{"speaker":"speaker.4","text":"d"}])",
        R"({"speakers":{"remote.1":{"name":"Ann"},"me":{"name":"Ann"},"remote.2":{"name":"Bob"},
                        "speaker.4":{"name":"Bob"}}})");
    EXPECT_EQ(r.text,
              "[00:00–00:00] Ann [remote.1]: a\n[00:00–00:00] Ann [me]: b\n[00:00–00:00] Bob: c\n"
              "[00:00–00:00] (пропуск звука: собеседники)\n[00:00–00:00] Bob: d");
    EXPECT_EQ(r.participants, AgentJSON::decode(R"([
        {"participant_id":"remote.1","name":"Ann [remote.1]","named":true,"identity":"meeting_participant"},
        {"participant_id":"me","name":"Ann [me]","named":true,"identity":"local_participant"},
        {"participant_id":"remote.2","name":"Bob","named":true,"identity":"meeting_participant"}])"));
}

TEST(TranscriptText, Clock) {
    // Fractions are cut off, not rounded, and the hour field appears only from 3600 s, without
    // padding. Negative and non-finite values print as zero. Large values are capped: 277777 *
    // 3600 + 46 * 60 + 40 is 1,000,000,000 s, which is what 5e9 shows.
    const std::pair<double, const char*> cases[] = {
        {0, "00:00"},
        {65.9, "01:05"},
        {3599, "59:59"},
        {3600, "1:00:00"},
        {-5, "00:00"},
        {std::numeric_limits<double>::infinity(), "00:00"},
        {std::nan(""), "00:00"},
        {5e9, "277777:46:40"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(TranscriptText::clock(seconds), text) << seconds;
}

TEST(TranscriptText, LineLookup) {
    const Rendering r = renderJSON(R"([{"text":"a"},{"text":"b"}])");
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.line(0), &r.lines[0]);
    // This offset is the newline, which belongs to the line that it ends.
    EXPECT_EQ(r.line(r.lines[1].offset - 1), &r.lines[0]);
    EXPECT_EQ(r.line(r.lines[1].offset), &r.lines[1]);
    // An offset past the end still gives the last line; only a rendering with no lines gives null.
    EXPECT_EQ(r.line(r.count + 10), &r.lines[1]);
    EXPECT_EQ(Rendering().line(0), nullptr);
}

// One line "[00:00–00:00] Другие участники: " + text, whose body starts at scalar 32.
Rendering oneLine(const std::string& text) {
    // The text is pasted into the JSON unescaped, so it must hold no quotes, backslashes or
    // control characters.
    const std::string segments = R"([{"text":")" + text + R"("}])";
    return renderJSON(segments.c_str());
}
// 14 scalars for the bracketed times with their space, and 18 for the speaker label with its colon
// and space.
constexpr std::size_t head = 32;

TEST(TranscriptText, PagesCutAtLineStarts) {
    std::string segments = "[";
    for (int i = 0; i < 10; ++i)
        segments += std::string(i ? "," : "") + R"({"text":"line )" + std::to_string(i) + "\"}";
    segments += "]";
    const Rendering r = renderJSON(segments.c_str());
    ASSERT_EQ(r.lines.size(), 10u);
    const TranscriptText::Page p = TranscriptText::page(r, 0, r.lines[3].offset + 5);
    EXPECT_EQ(p.end, r.lines[3].offset);
    EXPECT_EQ(p.text.back(), '\n');
    EXPECT_EQ(p.text, r.text.substr(0, r.lines[3].byte));
    // Everything left fits: the page runs to the end.
    const TranscriptText::Page rest = TranscriptText::page(r, p.end, r.count);
    EXPECT_EQ(rest.end, r.count);
    EXPECT_EQ(std::string(p.text) + std::string(rest.text), r.text);
    // Asking at the very end gives an empty page and no failure, so a reader may ask once too
    // often.
    EXPECT_EQ(TranscriptText::page(r, r.count, 5).text, "");
}

TEST(TranscriptText, PagesInsideOneLongLine) {
    struct Case {
        const char* name;
        std::string body;
        std::size_t offset;
        std::size_t budget;
        std::size_t end;
    };
    const std::string flag = "\U0001F1FA\U0001F1E6";                          // two scalars, one cluster
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // five scalars, one cluster
    std::string flags;
    for (int i = 0; i < 40; ++i) flags += flag;
    // One "e" with 100 accents is a single cluster of 101 scalars, so a page that starts inside it
    // finds no character boundary to cut at.
    std::string marks = "e";
    for (int i = 0; i < 100; ++i) marks += "\u0301";
    // Expected ends count from the start of the body. In the first case 30 + 1 + 60 + 1 = 92 is
    // just after the second space, which lies in the second half of the 100 budget. With flags of
    // two scalars, a budget of 11 gives 10, and one of 9 from scalar 4 would reach 13 and falls
    // back to 12. The family case keeps "ab" and one family, 2 + 5 = 7, because the second would
    // need 12.
    const Case cases[] = {
        {"after the last whitespace in the second half",
         std::string(30, 'a') + " " + std::string(60, 'b') + " " + std::string(60, 'c'), head, 100,
         head + 92},
        {"whitespace only in the first half: the last character boundary",
         std::string(10, 'a') + " " + std::string(200, 'b'), head, 100, head + 100},
        {"a flag is never split", flags, head, 11, head + 10},
        {"a flag is never split, from inside the line", flags, head + 4, 9, head + 12},
        {"a ZWJ family is one cluster", "ab" + family + family, head, 9, head + 7},
        {"a space followed by a combining mark is no cut",
         std::string(50, 'a') + " \u0301" + std::string(50, 'b'), head, 51, head + 50},
        {"no boundary after the start: cut at the budget", marks, head + 1, 30, head + 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rendering r = oneLine(c.body);
        ASSERT_EQ(r.lines.size(), 1u);
        const TranscriptText::Page p = TranscriptText::page(r, c.offset, c.budget);
        EXPECT_EQ(p.end, c.end);
        // Both ends are scalar offsets, so byteAt turns them into bytes before the slice is
        // compared.
        EXPECT_EQ(p.text, r.text.substr(r.byteAt(c.offset), r.byteAt(p.end) - r.byteAt(c.offset)));
    }
}

TEST(TranscriptText, PagesJoinBackToTheWholeText) {
    std::string body;
    // Multiples of 7 add a flag and a space, other multiples of 3 an accented "e" with no space,
    // and the rest a Cyrillic word, so cuts meet one-, two- and four-byte scalars and clusters of
    // two.
    for (int i = 0; i < 3000; ++i)
        body += i % 7 == 0 ? "\U0001F1FA\U0001F1E6 " : i % 3 ? "слово " : "e\u0301";
    const Rendering r = oneLine(body);
    std::string joined;
    for (std::size_t offset = 0; offset < r.count;) {
        const TranscriptText::Page p = TranscriptText::page(r, offset, 1000);
        // Each page must advance, or the loop would never end. ASSERT leaves the test at once
        // where EXPECT would go on.
        ASSERT_GT(p.end, offset);
        ASSERT_LE(p.end - offset, 1000u);
        joined += p.text;
        offset = p.end;
    }
    EXPECT_EQ(joined, r.text);
}

}  // namespace
}  // namespace qivo
