// AgentPage: cuts a complete ordered list of rows into pages. The cursor is Base64 of the canonical
// text {"identity", "offset"}; the identity hashes the context, the query (arguments without "cursor"
// and "limit") and every row, so any change between two pages fails with "snapshot_changed".
#pragma once

#include <string_view>

#include "json/AgentJSON.h"

namespace qivo::AgentPage {

inline constexpr int defaultLimit = 30;
inline constexpr int minLimit = 1;
inline constexpr int maxLimit = 100;

// {"items", "next_cursor", "total", "snapshot_revision"}; throws AgentFailure.
AgentJSON result(const JSONArray& rows, const AgentJSON& arguments, std::string_view context);

}  // namespace qivo::AgentPage
