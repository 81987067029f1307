#include "json/AgentPage.h"

#include <algorithm>

#include "json/AgentFailure.h"
#include "json/Base64.h"

namespace qivo::AgentPage {

namespace {

// hash of the canonical text of {"context", "query", "rows"}, written in place so the rows are not
// copied into a temporary object (keys already in sorted order).
std::string identityOf(std::size_t count, const std::function<void(std::string&, std::size_t)>& appendRow,
                       const AgentJSON& query, std::string_view context) {
    try {
        // Hashed a few rows at a time: the text of all rows is never held at once, and the hash is
        // not fed row by row.
        constexpr std::size_t batch = std::size_t{16} << 10;
        Hasher hasher;
        std::string text = "{\"context\":";
        AgentJSON(context).appendText(text);
        text += ",\"query\":";
        query.appendText(text);
        text += ",\"rows\":[";
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) text.push_back(',');
            appendRow(text, i);
            if (text.size() < batch) continue;
            hasher.update(text);
            text.clear();
        }
        text += "]}";
        hasher.update(text);
        return hasher.digest();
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
    const std::string* identity = decoded["identity"].string();
    const auto offset = decoded["offset"].int64();
    if (decoded.object() == nullptr || identity == nullptr || !offset) return std::nullopt;
    return Position{*identity, *offset};
}

std::size_t startOffset(const std::string& cursor, const std::string& identity, std::size_t total) {
    const std::optional<Position> position = decodeCursor(cursor);
    if (!position || position->identity != identity || position->offset < 0 ||
        static_cast<std::uint64_t>(position->offset) > total) {
        throw snapshotChanged();
    }
    return static_cast<std::size_t>(position->offset);
}

// Checked before anything else is computed, so a bad limit is reported first.
std::size_t pageSize(const AgentJSON& arguments) {
    if (auto requested = arguments["limit"].int64()) {
        if (*requested < minLimit || *requested > maxLimit) throw invalidArguments("limit must be 1...100");
        return static_cast<std::size_t>(*requested);
    }
    return defaultLimit;
}

}  // namespace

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
    return identityOf(count, appendRow, query(arguments), context);
}

AgentJSON result(std::span<const AgentJSON> rows, const AgentJSON& arguments, std::string_view context) {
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

AgentJSON resultWithIdentity(std::size_t count, const AgentJSON& arguments, const std::string& identity,
                             const std::function<JSONArray(std::size_t, std::size_t)>& items) {
    const std::size_t limit = pageSize(arguments);
    std::size_t start = 0;
    if (const std::string* cursor = arguments["cursor"].string())
        start = startOffset(*cursor, identity, count);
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

Builder::Builder(const AgentJSON& arguments, std::string_view context) : arguments_(arguments) {
    try {
        limit_ = pageSize(arguments);
    } catch (const AgentFailure&) {
        limit_.reset();
    }
    if (const std::string* cursor = arguments["cursor"].string()) {
        const std::optional<Position> position = decodeCursor(*cursor);
        if (position && position->offset > 0) start_ = static_cast<std::size_t>(position->offset);
    }
    // The identity hashes {"context", "query", "rows"} (keys in sorted order), written piece by piece.
    text_ = "{\"context\":";
    try {
        AgentJSON(context).appendText(text_);
        text_ += ",\"query\":";
        query(arguments).appendText(text_);
    } catch (const JSONWriteError&) {
        writable_ = false;
    }
    text_ += ",\"rows\":[";
    hasher_.update(text_);
}

bool Builder::wanted() const noexcept {
    return limit_ && total_ >= start_ && total_ - start_ < *limit_;
}

void Builder::hashRow(std::string_view text) {
    if (total_ > 0) hasher_.update(",");
    hasher_.update(text);
    ++total_;
}

void Builder::add(const AgentJSON& row) {
    if (wanted()) items_.push_back(row);
    text_.clear();
    try {
        row.appendText(text_);
    } catch (const JSONWriteError&) {
        writable_ = false;
    }
    hashRow(text_);
}

void Builder::addText(std::string_view text) {
    // The canonical text reads back as the very row it was written from.
    if (wanted()) items_.push_back(AgentJSON::decode(text));
    hashRow(text);
}

AgentJSON Builder::finish() {
    hasher_.update("]}");
    std::string digest = hasher_.digest();
    // When the canonical text can not be written, the identity is the empty text. A cursor that
    // passes the checks points where the constructor expected, so the kept rows are the page.
    return resultWithIdentity(total_, arguments_, writable_ ? digest : std::string(),
                              [this](std::size_t, std::size_t) { return std::move(items_); });
}

}  // namespace qivo::AgentPage
