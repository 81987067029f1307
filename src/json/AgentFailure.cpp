/*
 * Pairs each refusal code with its recovery advice and moves failures to and from JSON. A failure
 * stores just code, message and details; json() looks the advice up in a fixed table on each call,
 * and fromJSON ignores advice fields in its input. A code without a row still works, but is
 * reported as not retryable with the default action.
 */
#include "json/AgentFailure.h"

#include <array>
#include <utility>

namespace qivo {

namespace {

constexpr const char* reread =
    "Read affected objects again and replan with a new request_id; no changes were applied.";
constexpr const char* oneInstance =
    "Keep one Qivo instance for this library. Retry the same request_id after closing the other instance.";
constexpr const char* checkRequest =
    "Check qivo_get_task_request, or retry the identical request_id and arguments.";

struct AdviceRow {
    std::string_view code;
    RecoveryAdvice advice;
};

// The size must follow the rows: one row too many fails to compile, one too few leaves a row with
// an empty code and a null action pointer.
constexpr std::array<AdviceRow, 13> adviceTable{{
    {"user_editing", {true, "Finish or close the user editor, then retry with the same request_id."}},
    {"busy", {true, "Wait for the current Qivo operation to finish, then retry the same request_id."}},
    {"revision_conflict", {false, reread}},
    {"snapshot_changed", {false, reread}},
    {"transcript_changed",
     {false,
      "The transcript text changed while reading. Read it again from the first page, without cursor."}},
    {"snapshot_expired",
     {false,
      "The reading snapshot expired and speaker names changed since. Read again from the first page, without "
      "cursor."}},
    {"invalid_cursor",
     {false,
      "Pass next_cursor from the previous page of the same meeting, format and interval, or read again "
      "without "
      "cursor."}},
    {"app_unavailable", {true, "Open Qivo with MCP enabled, then retry the same request_id."}},
    {"incompatible_version", {false, "Run a matching Qivo app and bundled MCP helper, then reconnect."}},
    {"library_busy", {true, oneInstance}},
    {"bridge_locked", {true, oneInstance}},
    {"bridge_failed", {true, checkRequest}},
    {"bridge_timeout", {true, checkRequest}},
}};

constexpr RecoveryAdvice defaultAdvice{false, "Correct the request or access settings before retrying."};
constexpr double retryAfterMs = 1000;

}  // namespace

// The result points at string literals, so it stays valid after the call.
RecoveryAdvice recoveryAdvice(std::string_view code) noexcept {
    for (const auto& row : adviceTable) {
        if (row.code == code) return row.advice;
    }
    return defaultAdvice;
}

AgentFailure::AgentFailure(std::string code, std::string message, AgentJSON details)
    : code_(std::move(code)), message_(std::move(message)), details_(std::move(details)) {
    // Built from the members, because the parameters have been moved from by now.
    description_ = code_ + ": " + message_;
}

// Each field falls back on its own: {"code":"busy","message":5} gives code "busy" with the default
// message, and a value that is not an object gives both defaults and null details.
AgentFailure AgentFailure::fromJSON(const AgentJSON& json) {
    std::string code = "bridge_failed";
    std::string message = "Bridge request failed";
    AgentJSON details;
    if (const JSONObject* object = json.object()) {
        if (const AgentJSON* c = object->find("code"); c && c->string()) code = *c->string();
        if (const AgentJSON* m = object->find("message"); m && m->string()) message = *m->string();
        if (const AgentJSON* d = object->find("details")) details = *d;
    }
    return AgentFailure(std::move(code), std::move(message), std::move(details));
}

AgentJSON AgentFailure::json() const {
    RecoveryAdvice advice = recoveryAdvice(code_);
    JSONObject out{
        {"code", code_},
        {"message", message_},
        {"retryable", advice.retryable},
        {"recommended_action", advice.recommendedAction},
    };
    // The delay appears just for retryable codes: "busy" gets 1000, "revision_conflict" has no
    // such key.
    if (advice.retryable) out.set("retry_after_ms", retryAfterMs);
    if (!details_.isNull()) out.set("details", details_);
    return AgentJSON(std::move(out));
}

}  // namespace qivo
