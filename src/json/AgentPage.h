// AgentPage: cuts a complete ordered list of rows into pages. The cursor is Base64 of the canonical
// text {"identity", "offset"}; the identity hashes the context, the query (arguments without "cursor"
// and "limit") and every row, so any change between two pages fails with "snapshot_changed".
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "json/AgentJSON.h"

namespace qivo::AgentPage {

inline constexpr int defaultLimit = 30;
inline constexpr int minLimit = 1;
inline constexpr int maxLimit = 100;

// {"items", "next_cursor", "total", "snapshot_revision"}; throws AgentFailure.
AgentJSON result(std::span<const AgentJSON> rows, const AgentJSON& arguments, std::string_view context);

// The two steps of `result`, for callers that keep the identity of rows they list again: the
// identity ("snapshot_revision") of the rows under the arguments and context, and the page of rows
// whose identity that is.
std::string identity(std::span<const AgentJSON> rows, const AgentJSON& arguments, std::string_view context);
AgentJSON resultWithIdentity(std::span<const AgentJSON> rows, const AgentJSON& arguments,
                             const std::string& identity);
// The same for rows that are not kept as values: `count` rows whose canonical texts appendRow(out, i)
// appends, and the page whose items(start, end) are the values of rows [start, end).
std::string identity(std::size_t count, const std::function<void(std::string&, std::size_t)>& appendRow,
                     const AgentJSON& arguments, std::string_view context);
AgentJSON resultWithIdentity(std::size_t count, const AgentJSON& arguments, const std::string& identity,
                             const std::function<JSONArray(std::size_t, std::size_t)>& items);
// The arguments without "cursor" and "limit": what names a listing besides its context.
AgentJSON query(const AgentJSON& arguments);

}  // namespace qivo::AgentPage
