/*
 * Checks a failure made of a code, a message and optional details in three roles: thrown as a C++
 * exception, written as a JSON object, and rebuilt from a reply that may be malformed. The code
 * alone decides the advice, the retryable flag and the retry delay, so the JSON written after
 * reading a reply can differ from the reply itself. Expected objects are compared through their
 * canonical text, which makes the order in which members are built irrelevant.
 */
#include "json/AgentFailure.h"

#include <gtest/gtest.h>

namespace qivo {
namespace {

TEST(AgentFailure, DescriptionAndThrowing) {
    AgentFailure failure("invalid_arguments", "limit must be 1...100");
    EXPECT_EQ(failure.errorDescription(), "invalid_arguments: limit must be 1...100");
    // Catching by the standard base class shows that callers who know nothing of AgentFailure
    // still get code and message, since what() gives the same text as errorDescription().
    try {
        throw failure;
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "invalid_arguments: limit must be 1...100");
    }
}

TEST(AgentFailure, JSONFormCarriesTheAdviceOfItsCode) {
    const std::string reread =
        "Read affected objects again and replan with a new request_id; no changes were applied.";
    const std::string oneInstance =
        "Keep one Qivo instance for this library. Retry the same request_id after closing the other "
        "instance.";
    const std::string check = "Check qivo_get_task_request, or retry the identical request_id and arguments.";
    const std::string correct = "Correct the request or access settings before retrying.";
    // Each row pairs a code with the flag and advice it must yield. The last four rows share the
    // fallback advice and are not retryable. "Busy" is among them although "busy" is a known code,
    // so codes match by exact case.
    const struct {
        const char* code;
        bool retryable;
        std::string action;
    } rows[] = {
        {"user_editing", true, "Finish or close the user editor, then retry with the same request_id."},
        {"busy", true, "Wait for the current Qivo operation to finish, then retry the same request_id."},
        {"revision_conflict", false, reread},
        {"snapshot_changed", false, reread},
        {"transcript_changed", false,
         "The transcript text changed while reading. Read it again from the first page, without cursor."},
        {"snapshot_expired", false,
         "The reading snapshot expired and speaker names changed since. Read again from the first page, "
         "without "
         "cursor."},
        {"invalid_cursor", false,
         "Pass next_cursor from the previous page of the same meeting, format and interval, or read again "
         "without "
         "cursor."},
        {"app_unavailable", true, "Open Qivo with MCP enabled, then retry the same request_id."},
        {"incompatible_version", false, "Run a matching Qivo app and bundled MCP helper, then reconnect."},
        {"library_busy", true, oneInstance},
        {"bridge_locked", true, oneInstance},
        {"bridge_failed", true, check},
        {"bridge_timeout", true, check},
        {"weird", false, correct},
        {"Busy", false, correct},
        {"", false, correct},
        {"not_found", false, correct},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        AgentJSON json = AgentFailure(row.code, "m").json();
        AgentJSON expected = AgentJSON::object({
            {"code", row.code},
            {"message", "m"},
            {"retryable", row.retryable},
            {"recommended_action", row.action},
        });
        // The delay is present just for retryable codes. For the others the member is absent
        // rather than null, and a stray null would change the text and fail the comparison.
        if (row.retryable) expected.object()->set("retry_after_ms", 1000);
        EXPECT_EQ(json.text(), expected.text());
    }
}

TEST(AgentFailure, JSONFormTexts) {
    EXPECT_EQ(
        AgentFailure("busy", "Busy now").json().text(),
        R"({"code":"busy","message":"Busy now","recommended_action":"Wait for the current Qivo operation )"
        R"(to finish, then retry the same request_id.","retry_after_ms":1000,"retryable":true})");
    // Details become a member when they are given; the "busy" text above, built without them, has
    // no "details" key at all.
    AgentJSON details = AgentJSON::object({{"id", "A"}});
    EXPECT_EQ(
        AgentFailure("not_found", "Meeting not found", details).json().text(),
        R"({"code":"not_found","details":{"id":"A"},"message":"Meeting not found","recommended_action":)"
        R"("Correct the request or access settings before retrying.","retryable":false})");
}

TEST(AgentFailure, ReadsBackFromABridgeReply) {
    // A reply that is no object, or a member that is missing or of the wrong type, falls back to
    // "bridge_failed" and "Bridge request failed", each member on its own. An empty string is
    // still a string, so an empty code replaces the default.
    const struct {
        const char* description;
        AgentJSON reply;
        AgentFailure expected;
    } cases[] = {
        {"a string", "oops", {"bridge_failed", "Bridge request failed"}},
        {"null", AgentJSON(), {"bridge_failed", "Bridge request failed"}},
        {"code only",
         AgentJSON::object({{"code", "library_busy"}}),
         {"library_busy", "Bridge request failed"}},
        {"empty code replaces", AgentJSON::object({{"code", ""}, {"message", "x"}}), {"", "x"}},
        {"wrong types ignored",
         AgentJSON::object({{"code", 5}, {"message", true}}),
         {"bridge_failed", "Bridge request failed"}},
        {"details kept",
         AgentJSON::object({{"code", "busy"}, {"details", AgentJSON::array({1})}}),
         {"busy", "Bridge request failed", AgentJSON::array({1})}},
        {"advice is not read",
         AgentJSON::object({{"code", "weird"},
                            {"retryable", true},
                            {"recommended_action", "Do it"},
                            {"retry_after_ms", 5}}),
         {"weird", "Bridge request failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(AgentFailure::fromJSON(c.reply), c.expected);
    }
    // Written out again, the advice follows the code: "library_busy" gains its flag and delay
    // although the reply had neither, while "weird" loses the true flag its reply carried.
    AgentJSON busy = AgentFailure::fromJSON(AgentJSON::object({{"code", "library_busy"}})).json();
    EXPECT_EQ(busy["retryable"], AgentJSON(true));
    EXPECT_EQ(busy["retry_after_ms"], AgentJSON(1000));
    AgentJSON weird =
        AgentFailure::fromJSON(AgentJSON::object({{"code", "weird"}, {"retryable", true}})).json();
    EXPECT_EQ(weird["retryable"], AgentJSON(false));
    EXPECT_FALSE(weird.object()->contains("retry_after_ms"));
}

}  // namespace
}  // namespace qivo
