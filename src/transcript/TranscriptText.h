// TranscriptText: the compact text form of a transcript, one line per speaker turn
// ("[mm:ss–mm:ss] Speaker: text"), with a line index back to the segments and the participants met,
// and the cutting of one page out of it by a budget of Unicode scalars. Offsets and counts are in
// Unicode scalars of the text unless a name says bytes.
// Thread rules: pure functions; a Rendering is a plain value.
// Failures: none.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "json/AgentJSON.h"

namespace qivo::TranscriptText {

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
};

}  // namespace qivo::TranscriptText
