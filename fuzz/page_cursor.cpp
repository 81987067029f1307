// AgentPage::result with the input as the cursor, over a fixed list of rows and several page sizes.
// A cursor is accepted or refused with "snapshot_changed" whatever the page size; an accepted one
// gives a page that is an exact slice of the rows, whose next cursor leads on to the following row.
// An out-of-range limit is refused first, whatever the cursor. The input also checks Base64: text
// that decodes encodes back to itself, and any bytes survive encoding and decoding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "FuzzCheck.h"
#include "json/AgentFailure.h"
#include "json/AgentJSON.h"
#include "json/AgentPage.h"
#include "json/Base64.h"

namespace {

using qivo::AgentJSON;
using qivo::JSONArray;
using qivo::fuzz::require;

constexpr std::string_view context = "qivo_list_meetings";
constexpr std::size_t rowCount = 40;

const JSONArray& rows() {
    static const JSONArray list = [] {
        JSONArray r;
        for (std::size_t i = 0; i < rowCount; ++i) {
            r.push_back(AgentJSON::object({
                {"index", i},
                {"title", i % 3 == 0 ? "R\u00e9union " + std::to_string(i) : "Meeting " + std::to_string(i)},
                {"duration", static_cast<double>(i) * 61.5},
            }));
        }
        return r;
    }();
    return list;
}

AgentJSON arguments(const std::string& cursor, std::optional<double> limit) {
    qivo::JSONObject args{{"cursor", cursor}};
    if (limit) args.set("limit", *limit);
    return AgentJSON(std::move(args));
}

// The page must be rows[start, start + n) with n as large as the limit allows; returns the next
// cursor, or none on the last page.
std::optional<std::string> checkPage(const AgentJSON& page, std::size_t limit) {
    const JSONArray* items = page["items"].array();
    require(items != nullptr && items->size() <= limit);
    require(page["total"].int64() == static_cast<std::int64_t>(rowCount));
    const std::string* revision = page["snapshot_revision"].string();
    require(revision != nullptr && revision->size() == 64);

    std::size_t start = rowCount;
    if (!items->empty()) {
        const std::optional<std::int64_t> first = (*items)[0]["index"].int64();
        require(first.has_value() && *first >= 0 && static_cast<std::size_t>(*first) < rowCount);
        start = static_cast<std::size_t>(*first);
    }
    const std::size_t end = std::min(start + limit, rowCount);
    require(items->size() == end - start);
    for (std::size_t i = 0; i < items->size(); ++i) require((*items)[i] == rows()[start + i]);

    const AgentJSON& next = page["next_cursor"];
    require(next.isNull() == (end == rowCount));
    if (next.isNull()) return std::nullopt;
    require(next.string() != nullptr);
    return *next.string();
}

void checkPaging(const std::string& cursor) {
    struct Limit {
        std::optional<double> argument;
        std::size_t effective;
    };
    // No limit and a fractional one both mean the default page size.
    const Limit limits[] = {
        {std::nullopt, qivo::AgentPage::defaultLimit}, {1, 1}, {7, 7}, {100, 100},
        {2.5, qivo::AgentPage::defaultLimit},
    };
    std::optional<bool> accepted;
    for (const Limit& limit : limits) {
        AgentJSON page;
        const bool ok = qivo::fuzz::succeedsOrFailsWith("snapshot_changed", [&] {
            page = qivo::AgentPage::result(rows(), arguments(cursor, limit.argument), context);
        });
        require(!accepted || *accepted == ok);
        accepted = ok;
        if (!ok) continue;
        const std::optional<std::string> next = checkPage(page, limit.effective);
        if (!next) continue;
        // The cursor handed out must lead on to the row after this page.
        const std::size_t start = static_cast<std::size_t>(*page["items"].array()->front()["index"].int64());
        const AgentJSON following = qivo::AgentPage::result(rows(), arguments(*next, 1), context);
        const JSONArray* followingItems = following["items"].array();
        require(followingItems != nullptr && followingItems->size() == 1);
        require(followingItems->front() == rows()[start + limit.effective]);
    }

    for (const double bad : {0.0, 101.0, -1.0}) {
        try {
            qivo::AgentPage::result(rows(), arguments(cursor, bad), context);
            __builtin_trap();
        } catch (const qivo::AgentFailure& failure) {
            require(failure.code() == "invalid_arguments" && failure.message() == "limit must be 1...100");
        }
    }
}

void checkBase64(const std::string& input) {
    if (const std::optional<std::string> bytes = qivo::base64Decode(input)) {
        require(qivo::base64Encode(*bytes) == input);
    }
    const std::string encoded = qivo::base64Encode(input);
    require(encoded.size() == (input.size() + 2) / 3 * 4);
    require(qivo::base64Decode(encoded) == input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    checkBase64(input);
    checkPaging(input);
    return 0;
}
