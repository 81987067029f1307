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
        std::string text = "{\"context\":";
        AgentJSON(context).appendText(text);
        text += ",\"query\":";
        query.appendText(text);
        text += ",\"rows\":[";
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) text.push_back(',');
            appendRow(text, i);
        }
        text += "]}";
        return hash(text);
    } catch (const JSONWriteError&) {
        return {};
    }
}

AgentFailure snapshotChanged() {
    return AgentFailure("snapshot_changed", "Read a new first page; snapshot or query changed");
}

std::size_t startOffset(const std::string& cursor, const std::string& identity, std::size_t total) {
    auto bytes = base64Decode(cursor);
    if (!bytes) throw snapshotChanged();
    AgentJSON decoded;
    try {
        decoded = AgentJSON::decode(*bytes);
    } catch (const JSONParseError&) {
        throw snapshotChanged();
    }
    const AgentJSON& id = decoded["identity"];
    auto offset = decoded["offset"].int64();
    if (decoded.object() == nullptr || id.string() == nullptr || *id.string() != identity || !offset ||
        *offset < 0 || static_cast<std::uint64_t>(*offset) > total) {
        throw snapshotChanged();
    }
    return static_cast<std::size_t>(*offset);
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

}  // namespace qivo::AgentPage
