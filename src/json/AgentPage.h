// AgentPage: cuts a complete ordered list of rows into pages. The cursor is Base64 of the canonical
// text {"identity", "offset"}; the identity hashes the context, the query (arguments without "cursor"
// and "limit") and every row, so any change between two pages fails with "snapshot_changed".
// Thread rules: free functions; a Builder belongs to one thread at a time.
// Failures: AgentFailure "invalid_arguments" (limit) and "snapshot_changed" (cursor).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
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

// The page of rows that are given one at a time and never held together: the identity is hashed as
// they come, and only the rows of the requested page are kept. Faults of "limit" and "cursor" are
// reported by `finish`, once every row is in, as `result` reports them.
class Builder {
  public:
    Builder(const AgentJSON& arguments, std::string_view context);

    void add(const AgentJSON& row);
    // The next row as its canonical text (what row.text() gives).
    void addText(std::string_view text);
    // What `result` gives of all the rows added; throws AgentFailure.
    AgentJSON finish();

  private:
    void hashRow(std::string_view text);
    bool wanted() const noexcept;

    const AgentJSON& arguments_;
    std::optional<std::size_t> limit_;  // none: out of range
    std::size_t start_ = 0;             // where the cursor seems to point; finish checks it
    Hasher hasher_;
    bool writable_ = true;  // every row had a canonical text
    std::size_t total_ = 0;
    JSONArray items_;
    std::string text_;
};

}  // namespace qivo::AgentPage
