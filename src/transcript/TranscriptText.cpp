#include "transcript/TranscriptText.h"

#include <algorithm>

namespace qivo::TranscriptText {

const Line* Rendering::line(std::size_t at) const noexcept {
    const auto after = std::upper_bound(lines.begin(), lines.end(), at,
                                        [](std::size_t offset, const Line& line) { return offset < line.offset; });
    return after == lines.begin() ? nullptr : &*(after - 1);
}

}  // namespace qivo::TranscriptText
