/*
 * Cuts a row list into pages and ties each page to a hash over context, query and all rows. The
 * next cursor is Base64 of a JSON object with that hash and the next offset; a cursor whose hash
 * differs from the current one is refused, so a reader can't continue in changed rows. Rows come
 * as a span, through callbacks, or one by one into Builder, which keeps just those of the wanted
 * page. IdentityStream does the hashing for each route, so equal rows give equal identities.
 */
#include "json/AgentPage.h"

#include <algorithm>

#include "json/AgentFailure.h"
#include "json/Base64.h"

namespace qivo::AgentPage {

namespace {

// Text gathered before it is hashed: large enough that the calls to the hash cost nothing that
// counts, small enough to stay in the cache.
constexpr std::size_t hashBatch = std::size_t{16} << 10;

// The canonical text of {"context", "query", "rows"} is hashed as it is written, so the rows are not
// copied into a temporary object (keys already in sorted order).
std::string identityOf(std::size_t count, const std::function<void(std::string&, std::size_t)>& appendRow,
                       const AgentJSON& arguments, std::string_view context) {
    // A row without canonical text, such as one with a non-finite number, makes the identity empty
    // instead of failing the call.
    try {
        IdentityStream stream(arguments, context);
        std::string row;
        for (std::size_t i = 0; i < count; ++i) {
            row.clear();
            appendRow(row, i);
            stream.addRow(row);
        }
        return stream.digest();
    } catch (const JSONWriteError&) {
        return {};
    }
}

AgentFailure snapshotChanged() {
    return AgentFailure("snapshot_changed", "Read a new first page; snapshot or query changed");
}

struct Position {
    std::string identity;
    std::int64_t offset;
};

// The cursor's identity and offset, or none when it is not a cursor at all.
std::optional<Position> decodeCursor(const std::string& cursor) {
    auto bytes = base64Decode(cursor);
    if (!bytes) return std::nullopt;
    AgentJSON decoded;
    try {
        decoded = AgentJSON::decode(*bytes);
    } catch (const JSONParseError&) {
        return std::nullopt;
    }
    // Reading before the object check is fine: operator[] gives null for any other kind of value.
    // The pointer leads into the local value, so the text is copied on return.
    const std::string* identity = decoded["identity"].string();
    const auto offset = decoded["offset"].int64();
    if (decoded.object() == nullptr || identity == nullptr || !offset) return std::nullopt;
    return Position{*identity, *offset};
}

std::size_t startOffset(const std::string& cursor, const std::string& identity, std::size_t total) {
    const std::optional<Position> position = decodeCursor(cursor);
    // An offset equal to the total is accepted: with 20 rows, 20 gives an empty page and 21 is
    // refused. Undecodable cursors get the same failure as stale ones.
    if (!position || position->identity != identity || position->offset < 0 ||
        static_cast<std::uint64_t>(position->offset) > total) {
        throw snapshotChanged();
    }
    return static_cast<std::size_t>(position->offset);
}

// Checked before anything else is computed, so a bad limit is reported first.
std::size_t pageSize(const AgentJSON& arguments) {
    // A limit that does not read as an int64, such as 2.5 or a string, counts as absent and gives
    // the default.
    if (auto requested = arguments["limit"].int64()) {
        if (*requested < minLimit || *requested > maxLimit) throw invalidArguments("limit must be 1...100");
        return static_cast<std::size_t>(*requested);
    }
    return defaultLimit;
}

}  // namespace

// The paging keys are left out so that all pages of one query share an identity; with them in, the
// cursor from page one would be refused on page two. The limit may even change between pages.
AgentJSON query(const AgentJSON& arguments) {
    const JSONObject* object = arguments.object();
    if (object == nullptr) return JSONObject{};
    JSONObject copy = *object;
    copy.erase("cursor");
    copy.erase("limit");
    return copy;
}

std::string identity(std::span<const AgentJSON> rows, const AgentJSON& arguments, std::string_view context) {
    return identity(
        rows.size(), [rows](std::string& out, std::size_t i) { rows[i].appendText(out); }, arguments,
        context);
}

std::string identity(std::size_t count, const std::function<void(std::string&, std::size_t)>& appendRow,
                     const AgentJSON& arguments, std::string_view context) {
    return identityOf(count, appendRow, arguments, context);
}

AgentJSON result(std::span<const AgentJSON> rows, const AgentJSON& arguments, std::string_view context) {
    // Called for its throw alone, ahead of hashing all rows; the value is read again later.
    pageSize(arguments);
    return resultWithIdentity(rows, arguments, identity(rows, arguments, context));
}

AgentJSON resultWithIdentity(std::span<const AgentJSON> rows, const AgentJSON& arguments,
                             const std::string& identity) {
    return resultWithIdentity(rows.size(), arguments, identity, [rows](std::size_t start, std::size_t end) {
        return JSONArray(rows.begin() + static_cast<std::ptrdiff_t>(start),
                         rows.begin() + static_cast<std::ptrdiff_t>(end));
    });
}

// The identity must belong to these same rows and arguments, since nothing here recomputes it.
AgentJSON resultWithIdentity(std::size_t count, const AgentJSON& arguments, const std::string& identity,
                             const std::function<JSONArray(std::size_t, std::size_t)>& items) {
    const std::size_t limit = pageSize(arguments);
    std::size_t start = 0;
    if (const std::string* cursor = arguments["cursor"].string())
        start = startOffset(*cursor, identity, count);
    // With 25 rows, limit 10 and offset 20, the end is 25 rather than 30; it equals the count, so
    // next_cursor stays null.
    const std::size_t end = std::min(start + limit, count);

    AgentJSON next;
    if (end < count) {
        AgentJSON position = AgentJSON::object({{"identity", identity}, {"offset", end}});
        next = base64Encode(position.text());
    }
    return AgentJSON::object({
        {"items", items(start, end)},
        {"next_cursor", std::move(next)},
        {"total", count},
        {"snapshot_revision", identity},
    });
}

// Writes the object's text by hand, keys in byte order. Context "c", an empty query and rows 1 and
// 2 hash as {"context":"c","query":{},"rows":[1,2]}. After a write error rows are still accepted,
// but the digest is empty.
IdentityStream::IdentityStream(const AgentJSON& arguments, std::string_view context) {
    pending_ = "{\"context\":";
    try {
        AgentJSON(context).appendText(pending_);
        pending_ += ",\"query\":";
        query(arguments).appendText(pending_);
    } catch (const JSONWriteError&) {
        writable_ = false;
    }
    pending_ += ",\"rows\":[";
}

void IdentityStream::flush() {
    hasher_.update(pending_);
    pending_.clear();
}

void IdentityStream::addRow(std::string_view rowText) {
    addJoinedRows(rowText, 1);
}

// The texts must already have commas between them, and count must be their true number; just the
// comma before the group is added here. A zero count returns first, or a stray comma would enter
// the hash.
void IdentityStream::addJoinedRows(std::string_view rowTexts, std::size_t count) {
    if (count == 0) return;
    if (rows_ > 0) pending_.push_back(',');
    rows_ += count;
    if (pending_.size() + rowTexts.size() < hashBatch) {
        pending_ += rowTexts;
        return;
    }
    // Pending text goes first to keep the byte order; the large text is then hashed directly,
    // without a copy.
    flush();
    hasher_.update(rowTexts);
}

std::string IdentityStream::digest() const {
    if (!writable_) return {};
    // Finishing a copy leaves the stream open, so more rows can follow a digest.
    Hasher end = hasher_;
    end.update(pending_);
    end.update("]}");
    return end.digest();
}

// A bad limit is not thrown here: no rows are kept, and finish() throws when it reads the limit
// again. The cursor's offset is provisional too, as its identity can be checked only once all rows
// are hashed.
Builder::Builder(const AgentJSON& arguments, std::string_view context)
    : arguments_(arguments), identity_(arguments, context) {
    try {
        limit_ = pageSize(arguments);
    } catch (const AgentFailure&) {
        limit_.reset();
    }
    if (const std::string* cursor = arguments["cursor"].string()) {
        const std::optional<Position> position = decodeCursor(*cursor);
        if (position && position->offset > 0) start_ = static_cast<std::size_t>(position->offset);
    }
}

// The rows counted so far are the index of the next row, so this must be asked before the row is
// added. Start 20 and limit 10 keep indexes 20 to 29. Testing total >= start_ first prevents
// unsigned wraparound.
bool Builder::wanted() const noexcept {
    const std::size_t total = identity_.rows();
    return limit_ && total >= start_ && total - start_ < *limit_;
}

void Builder::add(const AgentJSON& row) {
    if (wanted()) items_.push_back(row);
    text_.clear();
    try {
        row.appendText(text_);
    } catch (const JSONWriteError&) {
        // The row is still added below, so the total stays right; finish() then passes an empty
        // identity.
        writable_ = false;
    }
    identity_.addRow(text_);
}

// The text is hashed as given, so it must be one row in canonical form. Rows outside the page are
// not parsed.
void Builder::addText(std::string_view text) {
    // The canonical text reads back as the very row it was written from.
    if (wanted()) items_.push_back(AgentJSON::decode(text));
    identity_.addRow(text);
}

// Call once, after the last row: the kept rows are moved out into the result. A bad limit or a
// stale cursor throws here.
AgentJSON Builder::finish() {
    // When the canonical text can not be written, the identity is the empty text. A cursor that
    // passes the checks points where the constructor expected, so the kept rows are the page.
    return resultWithIdentity(identity_.rows(), arguments_, writable_ ? identity_.digest() : std::string(),
                              [this](std::size_t, std::size_t) { return std::move(items_); });
}

}  // namespace qivo::AgentPage
