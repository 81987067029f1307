// TranscriptText: the compact text form of a transcript, one line per speaker turn
// ("[mm:ss–mm:ss] Speaker: text"), with a line index back to the segments and the participants met,
// and the cutting of one page out of it by a budget of Unicode scalars (preferring line starts, then
// whitespace, and never splitting a grapheme cluster while a boundary lies in reach). Offsets and
// counts are in Unicode scalars of the text unless a name says bytes.
// Thread rules: pure functions; a Rendering is a plain value.
// Lifetime: an Entry views the segment and the speaker directory it was read from; a Page views the
// rendering it was cut from.
// Failures: none.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/AgentJSON.h"
#include "transcript/AgentParticipants.h"

namespace qivo::TranscriptText {

// Page budgets, in Unicode scalars.
inline constexpr std::size_t defaultMaxChars = 120000;
inline constexpr std::size_t minMaxChars = 1000;
inline constexpr std::size_t maxMaxChars = 250000;

struct Line {
    std::size_t offset = 0;  // of the line's first character; every later line starts after a "\n"
    std::size_t firstSegment = 0;
    std::size_t lastSegment = 0;
    std::size_t byte = 0;  // the same position in bytes
};

struct Rendering {
    std::string text;  // lines joined by "\n", none after the last
    std::size_t count = 0;
    std::vector<Line> lines;
    AgentJSON participants = AgentJSON(JSONArray{});

    // The last line whose offset is not greater than `at`; null when there is none.
    const Line* line(std::size_t at) const noexcept;
    // The byte position of scalar offset `at` (at most count).
    std::size_t byteAt(std::size_t at) const noexcept;
};

// What the rendering reads of one segment: its position in the document, the keys it shows (with
// their defaults applied) and its resolved speaker.
struct Entry {
    std::size_t index = 0;
    double start = 0;
    double end = 0;
    std::string_view text;
    std::string_view lane = "others";
    bool gap = false;
    bool paused = false;  // "gapCause" is "paused"
    AgentParticipants::Speaker speaker;
};

// The entry of a segment value (any JSON value), resolved against a prepared directory.
Entry entry(std::size_t index, const AgentJSON& segment, const AgentParticipants::Directory& directory);

Rendering render(std::span<const Entry> entries);
// The (document index, segment) pairs shown, with the meeting's speaker directory value.
Rendering render(std::span<const std::pair<std::size_t, AgentJSON>> segments, const AgentJSON& directory);

struct Page {
    std::string_view text;
    std::size_t end = 0;  // exclusive
};
// The page from offset holding at most budget scalars; 0 <= offset <= count and budget >= 1.
Page page(const Rendering& rendering, std::size_t offset, std::size_t budget);

// "mm:ss", or "h:mm:ss" from one hour on; seconds clamped to 0...1,000,000,000, 00:00 when not finite.
std::string clock(double seconds);

}  // namespace qivo::TranscriptText
