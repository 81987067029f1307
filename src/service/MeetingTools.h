// MeetingTools: the text operations of the meeting tools (title lookup and summary pages), kept
// apart from the handlers so they can be checked on their own. The handlers themselves are reached
// through `meetingTools()` (ToolRoutes.h).
// Thread rules: pure functions.
// Failures: none.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qivo {

// Grapheme clusters per summary page row.
inline constexpr std::size_t summaryChunkClusters = 4000;
// The longest normalised title query, in grapheme clusters.
inline constexpr std::size_t maxQueryClusters = 500;

// Case, diacritics and width folded without locale, split at White_Space, joined with one space.
std::string normalizedTitle(std::string_view text);

// Consecutive pieces of summaryChunkClusters grapheme clusters, the last shorter; one empty piece for
// the empty text.
std::vector<std::string> textChunks(std::string_view text);

}  // namespace qivo
