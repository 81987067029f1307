/*
 * Checks how a list is cut into pages and how a cursor leads from one page to the next. A cursor
 * is Base64 of a JSON object with an offset and the identity, a hash over context, query and rows,
 * so it fits just the list and query it came from. "cursor" and "limit" stay out of that hash, or
 * no second page could match the first. The strict Base64 codec beneath the cursors and the
 * constants of MCPContract are pinned here too.
 */
#include "json/AgentPage.h"

#include <gtest/gtest.h>

#include "json/AgentFailure.h"
#include "json/Base64.h"
#include "json/MCPContract.h"

namespace qivo {
namespace {

JSONArray rows(int n) {
    JSONArray out;
    for (int i = 0; i < n; ++i) out.push_back(AgentJSON::object({{"id", i}}));
    return out;
}

// Expects a page whose items each have a whole-number "id"; on anything else the dereferences
// below are undefined.
std::vector<int> ids(const AgentJSON& page) {
    std::vector<int> out;
    for (const auto& item : *page["items"].array()) out.push_back(static_cast<int>(*item["id"].int64()));
    return out;
}

// Rebuilds the cursor format by hand, so tests can forge one with a correct identity and a bad
// offset. The offset is an AgentJSON to allow fractions and text.
std::string cursorOf(const std::string& identity, const AgentJSON& offset) {
    return base64Encode(AgentJSON::object({{"identity", identity}, {"offset", offset}}).text());
}

void expectFailure(const JSONArray& list, const AgentJSON& args, const char* context, const char* code,
                   const char* message) {
    try {
        AgentPage::result(list, args, context);
        // Reached when no failure is thrown; otherwise a bad argument that was accepted would pass
        // unnoticed.
        ADD_FAILURE() << "no failure";
    } catch (const AgentFailure& failure) {
        EXPECT_EQ(failure.code(), code);
        EXPECT_EQ(failure.message(), message);
        EXPECT_TRUE(failure.details().isNull());
    }
}

TEST(AgentPage, PageSizes) {
    const JSONArray list = rows(150);
    EXPECT_EQ(ids(AgentPage::result(list, JSONObject{}, "t")).size(), 30u);
    EXPECT_EQ(ids(AgentPage::result(list, AgentJSON::object({{"limit", 100}}), "t")).size(), 100u);
    EXPECT_EQ(ids(AgentPage::result(list, AgentJSON::object({{"limit", 1}}), "t")).size(), 1u);
    // Not an integral number: the default applies.
    EXPECT_EQ(ids(AgentPage::result(list, AgentJSON::object({{"limit", 10.5}}), "t")).size(), 30u);
    EXPECT_EQ(ids(AgentPage::result(list, AgentJSON::object({{"limit", "5"}}), "t")).size(), 30u);
    EXPECT_EQ(ids(AgentPage::result(list, AgentJSON(), "t")).size(), 30u);
    for (double bad : {0.0, 101.0, -1.0, 1e18}) {
        SCOPED_TRACE(bad);
        expectFailure(list, AgentJSON::object({{"limit", bad}}), "t", "invalid_arguments",
                      "limit must be 1...100");
    }
}

TEST(AgentPage, EmptyList) {
    AgentJSON page = AgentPage::result({}, JSONObject{}, "t");
    EXPECT_EQ(page["items"], AgentJSON(JSONArray{}));
    EXPECT_TRUE(page["next_cursor"].isNull());
    EXPECT_EQ(page["total"], AgentJSON(0));
    // The identity is a hash of 64 characters even when there are no rows, so an empty list has a
    // revision of its own.
    EXPECT_EQ(page["snapshot_revision"].string()->size(), 64u);
    EXPECT_EQ(page.object()->size(), 4u);
}

TEST(AgentPage, WalksAcrossPagesWithTheCursor) {
    const JSONArray list = rows(31);
    AgentJSON args = AgentJSON::object({{"project_id", "P"}});
    AgentJSON first = AgentPage::result(list, args, "qivo_list_meetings");
    EXPECT_EQ(ids(first).size(), 30u);
    EXPECT_EQ(first["total"], AgentJSON(31));
    const std::string identity = *first["snapshot_revision"].string();
    // The identity is the hash of {"context", "query", "rows"}.
    EXPECT_EQ(
        identity,
        AgentJSON::object({{"context", "qivo_list_meetings"}, {"query", args}, {"rows", list}}).revision());
    const std::string cursor = *first["next_cursor"].string();
    // The offset is the index of the first row not yet given: 30 after a first page of rows 0 to
    // 29.
    EXPECT_EQ(cursor, cursorOf(identity, 30));

    AgentJSON secondArgs = args;
    // The cursor joins the arguments here, yet the revision compared below stays the same because
    // the identity leaves it out.
    secondArgs.object()->set("cursor", cursor);
    AgentJSON second = AgentPage::result(list, secondArgs, "qivo_list_meetings");
    EXPECT_EQ(ids(second), std::vector<int>{30});
    EXPECT_TRUE(second["next_cursor"].isNull());
    EXPECT_EQ(second["snapshot_revision"], first["snapshot_revision"]);

    // Exactly 30 rows fill the first page and leave nothing over, so there is no cursor to an
    // empty second page.
    EXPECT_TRUE(AgentPage::result(rows(30), JSONObject{}, "t")["next_cursor"].isNull());
}

TEST(AgentPage, PageSizeMayChangeBetweenPages) {
    const JSONArray list = rows(40);
    AgentJSON first = AgentPage::result(list, JSONObject{}, "t");
    // The offset counts rows, not pages, and the limit is not part of the identity. The second
    // page therefore starts at row 30 whatever its size.
    AgentJSON args = AgentJSON::object({{"cursor", first["next_cursor"]}, {"limit", 5}});
    EXPECT_EQ(ids(AgentPage::result(list, args, "t")), (std::vector<int>{30, 31, 32, 33, 34}));
}

TEST(AgentPage, CursorOnlyFitsTheSameQueryAndRows) {
    const JSONArray list = rows(31);
    AgentJSON args = AgentJSON::object({{"project_id", "P"}});
    AgentJSON first = AgentPage::result(list, args, "t");
    const std::string identity = *first["snapshot_revision"].string();
    // Takes the arguments by value, so each case changes its own copy and "args" stays as the
    // first page used it.
    auto with = [](AgentJSON a, const char* key, AgentJSON value) {
        a.object()->set(key, std::move(value));
        return a;
    };
    const AgentJSON cursor = first["next_cursor"];
    JSONArray changedRow = list;
    changedRow[3] = AgentJSON::object({{"id", 3}, {"title", "renamed"}});
    // Rows 0 to 30 are the same as in the list and one more follows. The cursor is refused all the
    // same, because the identity covers all rows and not just those already read.
    JSONArray addedRow = rows(32);
    JSONArray reordered = list;
    std::swap(reordered[0], reordered[1]);

    const char* changed = "Read a new first page; snapshot or query changed";
    // Broken cursors and outdated ones get the same failure, so a caller has one way to go on:
    // read a new first page. "e30" is the text {} in Base64 without its padding. The last offset,
    // 32, is one more than is allowed for 31 rows. An empty cursor is still text and is refused,
    // unlike a null one.
    const struct {
        const char* description;
        JSONArray rows;
        AgentJSON args;
        const char* context;
    } cases[] = {
        {"another filter", list, with(with(args, "project_id", "Q"), "cursor", cursor), "t"},
        {"an added filter", list, with(with(args, "after", "2024"), "cursor", cursor), "t"},
        {"another context", list, with(args, "cursor", cursor), "u"},
        {"a changed row", changedRow, with(args, "cursor", cursor), "t"},
        {"an added row", addedRow, with(args, "cursor", cursor), "t"},
        {"another order", reordered, with(args, "cursor", cursor), "t"},
        {"not Base64", list, with(args, "cursor", "abc"), "t"},
        {"Base64 without padding", list, with(args, "cursor", "e30"), "t"},
        {"not JSON", list, with(args, "cursor", base64Encode("{nope")), "t"},
        {"not an object", list, with(args, "cursor", base64Encode("[1]")), "t"},
        {"no offset", list,
         with(args, "cursor", base64Encode(AgentJSON::object({{"identity", identity}}).text())), "t"},
        {"negative offset", list, with(args, "cursor", cursorOf(identity, -1)), "t"},
        {"fractional offset", list, with(args, "cursor", cursorOf(identity, 1.5)), "t"},
        {"offset as text", list, with(args, "cursor", cursorOf(identity, "30")), "t"},
        {"offset beyond the rows", list, with(args, "cursor", cursorOf(identity, 32)), "t"},
        {"empty cursor", list, with(args, "cursor", ""), "t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        expectFailure(c.rows, c.args, c.context, "snapshot_changed", changed);
    }
}

TEST(AgentPage, CursorEdges) {
    const JSONArray list = rows(31);
    const std::string identity = *AgentPage::result(list, JSONObject{}, "t")["snapshot_revision"].string();
    // An offset equal to the row count is valid and gives an empty last page; the first one
    // refused is 32.
    AgentJSON atEnd = AgentPage::result(list, AgentJSON::object({{"cursor", cursorOf(identity, 31)}}), "t");
    EXPECT_TRUE(atEnd["items"].array()->empty());
    EXPECT_TRUE(atEnd["next_cursor"].isNull());
    // A null or non-text cursor is no cursor.
    EXPECT_EQ(ids(AgentPage::result(list, AgentJSON::object({{"cursor", nullptr}}), "t")).front(), 0);
    EXPECT_EQ(ids(AgentPage::result(list, AgentJSON::object({{"cursor", 7}}), "t")).front(), 0);
}

TEST(Base64, EncodesAndDecodesStrictly) {
    // The plain texts cover the three possible remainders of the length divided by 3, which need
    // two, one or no padding characters. The last vector is encoded with "/", from the standard
    // alphabet and not the URL one.
    const struct {
        const char* plain;
        const char* encoded;
    } vectors[] = {{"", ""},
                   {"f", "Zg=="},
                   {"fo", "Zm8="},
                   {"foo", "Zm9v"},
                   {"foob", "Zm9vYg=="},
                   {"fooba", "Zm9vYmE="},
                   {"foobar", "Zm9vYmFy"},
                   {"\xFF\xFE", "//4="}};
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.plain);
        EXPECT_EQ(base64Encode(v.plain), v.encoded);
        EXPECT_EQ(base64Decode(v.encoded), v.plain);
    }
    // The decoder takes just what the encoder would write, so one plain text has one encoding. In
    // "QR==" the unused low bits of R (17, 010001) are not zero; the proper form of "A" is "QQ==".
    // "QUJ=" fails the same way against "QUI=" for "AB". White space, missing or extra padding,
    // padding before the end and the URL alphabet are refused too.
    for (const char* bad : {"Zm9", "Zg", "Zg=", "Z===", "====", "Zm9v\n", " Zm9v", "Zm-_", "Zm=v",
                            "Zg==Zg==", "Zm9v=", "QR==", "QUJ="}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(base64Decode(bad), std::nullopt);
    }
}

TEST(MCPContract, Constants) {
    EXPECT_EQ(MCPContract::version, 2);
    EXPECT_EQ(MCPContract::serverVersion, "1.3.0");
    // The text is compared whole, so a capability that is added, renamed or given another value
    // fails here and the expectation has to be changed on purpose. Keys appear in byte order
    // because text() sorts them.
    EXPECT_EQ(
        MCPContract::capabilities().text(),
        R"({"atomic_task_batch":true,"find_meeting":true,"max_batch_operations":200,"max_page_tasks":100,)"
        R"("max_request_bytes":1048576,"max_transcript_chars":250000,"search_in_meeting":true,)"
        R"("task_batch_updates":true,"task_deadline":false,"task_groups":true,"task_project_snapshot":true,)"
        R"("task_request_receipts":true,"transcript_text_format":true})");
    EXPECT_EQ(MCPContract::capabilities().object()->size(), 13u);
}

}  // namespace
}  // namespace qivo
