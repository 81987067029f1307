// AgentPage: cuts a complete ordered list of rows into pages. The cursor is Base64 of the canonical
// text {"identity", "offset"}; the identity hashes the context, the query (arguments without "cursor"
// and "limit") and every row, so any change between two pages fails with "snapshot_changed".
// Thread rules: free functions; a Builder or an IdentityStream belongs to one thread at a time.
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

// The identity of rows given one at a time as their canonical texts: digest() is what `identity`
// gives for the rows added so far, and more rows may follow. A copy is a fork: it goes on from the
// rows added so far, apart from the original. Small rows are gathered before they are hashed, as a
// call to the hash costs more than a small row does.
class IdentityStream {
  public:
    IdentityStream(const AgentJSON& arguments, std::string_view context);

    // The next row's canonical text (what row.text() gives).
    void addRow(std::string_view rowText);
    // The next `count` rows' canonical texts joined by commas, as addRow would join them.
    void addJoinedRows(std::string_view rowTexts, std::size_t count);
    std::size_t rows() const noexcept { return rows_; }
    // The text gathered and not yet hashed, which a copy holds too.
    std::size_t heldBytes() const noexcept { return pending_.size(); }
    // The identity of the rows added so far; the empty text when the context or query has no
    // canonical text.
    std::string digest() const;

  private:
    void flush();

    Hasher hasher_;
    std::string pending_;  // text not yet hashed, less than a batch
    std::size_t rows_ = 0;
    bool writable_ = true;
};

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
    bool wanted() const noexcept;

    const AgentJSON& arguments_;
    std::optional<std::size_t> limit_;  // none: out of range
    std::size_t start_ = 0;             // where the cursor seems to point; finish checks it
    IdentityStream identity_;
    bool writable_ = true;  // every row had a canonical text
    JSONArray items_;
    std::string text_;
};

}  // namespace qivo::AgentPage
