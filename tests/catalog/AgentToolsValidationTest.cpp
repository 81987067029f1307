/*
 * Checks how AgentTools::validate accepts or refuses the arguments of a tool call, down to the
 * exact failure text. Most tests are tables: runCases expands each row's JSON text through
 * arguments, and expectOutcome compares what failureOf caught with the message the row expects.
 * Where several things are wrong at once, the expected message also pins which check comes first.
 * The later tests walk AgentTools::all() or build very deep and very large values in code, so they
 * call expectOutcome or expectNoOtherFailure directly. The helpers keep no state between calls, so
 * rows and tests don't depend on their order.
 */
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/AgentTools.h"
#include "fixtures/Identifiers.h"
#include "json/AgentFailure.h"

namespace qivo {
namespace {

constexpr std::string_view uuidA = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Has to be the same UUID as uuidA apart from letter case. The merge row that pairs $A with $U
// expects a refusal as duplicates, so changing the fixture value means changing uuidA with it.
constexpr std::string_view uuidAUpper = test::meetingA;
// Must be a different UUID from uuidA, because the rows that merge $A with $B expect two distinct
// meetings.
constexpr std::string_view uuidB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Arguments are written as JSON text with $A, $U (upper-case A) and $B standing for UUIDs.
AgentJSON arguments(std::string_view text) {
    struct Placeholder {
        std::string_view token;
        std::string_view uuid;
    };
    // No token is part of another and no UUID contains a dollar sign, so the order of the entries
    // doesn't matter. A new token has to keep both properties.
    constexpr Placeholder placeholders[] = {{"$A", uuidA}, {"$U", uuidAUpper}, {"$B", uuidB}};
    std::string json(text);
    for (const Placeholder& p : placeholders) {
        // Searches from the start again after each replacement, so repeated tokens are expanded
        // too: ["$B", "$B"] becomes two full UUIDs. The loop ends because the inserted text never
        // contains the token.
        for (auto at = json.find(p.token); at != std::string::npos; at = json.find(p.token)) {
            json.replace(at, p.token.size(), p.uuid);
        }
    }
    // Decoding comes after the replacement, so a token may stand anywhere in the text, also within
    // a longer string: "{$A}" becomes a UUID in braces.
    return AgentJSON::decode(json);
}

// Turns the throwing interface into a value: nullopt means the call was accepted. Only
// AgentFailure is caught, so another exception type leaves the helper and fails the running test
// instead of counting as a refusal.
std::optional<AgentFailure> failureOf(std::string_view tool, const AgentJSON& args,
                                      bool internalKeys = false) {
    try {
        AgentTools::validate(tool, args, internalKeys);
        return std::nullopt;
    } catch (const AgentFailure& failure) {
        // Returned by value, since the caught object doesn't outlive the handler.
        return failure;
    }
}

// Runs one call and checks its full outcome. An empty message stands for acceptance; any other
// text must match the failure message exactly, so rewording a message in the validator means
// updating the rows here.
void expectOutcome(std::string_view tool, const AgentJSON& args, bool internalKeys,
                   std::string_view message) {
    std::optional<AgentFailure> failure = failureOf(tool, args, internalKeys);
    if (message.empty()) {
        // The streamed message is evaluated only when the expectation fails, which is when the
        // optional holds a failure, so the dereference never meets an empty one.
        EXPECT_FALSE(failure) << failure->message();
        return;
    }
    // ASSERT leaves this function at once, which keeps the lines below from reading an empty
    // optional. It returns only from here, so runCases goes on to the next row. The macro also
    // needs the function to return void.
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), "invalid_arguments");
    EXPECT_EQ(failure->message(), message);
    // Argument failures carry their whole explanation in the message, and details must stay null.
    EXPECT_TRUE(failure->details().isNull());
}

// One table row. The strings must not be null, because they are turned into string_view, which
// reads up to the terminator.
struct Case {
    const char* description;
    const char* tool;
    const char* arguments;
    const char* message;  // empty: the call passes
    // Last and with a default, so that rows with four values mean an ordinary call and only rows
    // that allow internal keys spell out a fifth.
    bool internalKeys = false;
};

void runCases(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        // Lives until the end of the loop body, so a failure report names the row it belongs to
        // and the next row starts with a fresh trace.
        SCOPED_TRACE(c.description);
        expectOutcome(c.tool, arguments(c.arguments), c.internalKeys, c.message);
    }
}

// One message covers both faults, so a caller can't tell from it whether the name or the shape of
// the arguments was wrong.
constexpr const char* unknownToolOrArguments = "Unknown tool or arguments are not an object";

TEST(AgentToolsValidation, ToolAndArgumentsShape) {
    runCases({
        {"unknown tool", "qivo_nope", "{}", unknownToolOrArguments},
        {"empty tool name", "", "{}", unknownToolOrArguments},
        {"name differing in case", "QIVO_GET_STATUS", "{}", unknownToolOrArguments},
        {"array arguments", "qivo_get_status", "[]", unknownToolOrArguments},
        {"string arguments", "qivo_get_status", R"("{}")", unknownToolOrArguments},
        {"null arguments", "qivo_get_status", "null", unknownToolOrArguments},
        {"unknown tool is reported before unknown arguments", "qivo_nope", R"({"x": 1})",
         unknownToolOrArguments},
        {"no arguments at all", "qivo_get_status", "{}", ""},
        {"unknown argument", "qivo_get_status", R"({"x": 1})", "Unknown argument: x"},
    });
}

// Presence is settled for the whole required list before other checks. With {"meeting_id": 5} for
// qivo_rename_meeting the answer is "Missing title", although meeting_id has the wrong type. Null
// counts as missing, except for the date of qivo_set_task_date, where the key must be there but
// may hold null. An empty string counts as present.
TEST(AgentToolsValidation, RequiredKeys) {
    runCases({
        {"absent", "qivo_get_meeting", "{}", "Missing meeting_id"},
        {"null", "qivo_get_meeting", R"({"meeting_id": null})", "Missing meeting_id"},
        {"reported in the required list's order, not by name", "qivo_rename_meeting",
         R"({"meeting_id": "$A"})", "Missing title"},
        {"missing comes before unknown arguments", "qivo_get_meeting", R"({"x": 1})", "Missing meeting_id"},
        {"missing comes before type errors", "qivo_rename_meeting", R"({"meeting_id": 5})", "Missing title"},
        {"empty string counts as present", "qivo_search", R"({"query": ""})", ""},
        {"null date of qivo_set_task_date removes the day", "qivo_set_task_date",
         R"({"task_id": "$A", "date": null, "request_id": "r", "expected_revision": "v"})", ""},
        {"qivo_set_task_date still needs the date key", "qivo_set_task_date",
         R"({"task_id": "$A", "request_id": "r", "expected_revision": "v"})", "Missing date"},
        {"qivo_set_task_date refuses other required nulls", "qivo_set_task_date",
         R"({"task_id": "$A", "date": null, "request_id": null, "expected_revision": "v"})",
         "Missing request_id"},
        {"required group_id may not be null", "qivo_rename_task_group",
         R"({"project_id": "$A", "group_id": null, "name": "n", "expected_revision": "v", "request_id": "r"})",
         "Missing group_id"},
    });
}

// A null optional argument is accepted only for nullable keys: assignee_id, date and folder_id
// pass here, while completed and project_id get the ordinary type error. Nothing is converted, so
// 1 is no boolean and "1" is no number.
TEST(AgentToolsValidation, TypeWords) {
    runCases({
        {"string given a number", "qivo_search", R"({"query": 5})",
         "Invalid type for query: expected string"},
        {"number accepts a fraction", "qivo_get_transcript", R"({"meeting_id": "$A", "from_seconds": 1.5})",
         ""},
        {"number given a string", "qivo_get_transcript", R"({"meeting_id": "$A", "from_seconds": "1"})",
         "Invalid type for from_seconds: expected number"},
        {"boolean given 1", "qivo_list_tasks", R"({"completed": 1})",
         "Invalid type for completed: expected boolean"},
        {"boolean accepts false", "qivo_list_tasks", R"({"completed": false})", ""},
        {"array given a string", "qivo_merge_meetings", R"({"meeting_ids": "$A,$B", "request_id": "r"})",
         "Invalid type for meeting_ids: expected array"},
        {"object given an array", "qivo_create_task",
         R"({"title": "t", "project_id": "$A", "request_id": "r", "source_ref": []})",
         "Invalid type for source_ref: expected object"},
        {"nullable keys accept null", "qivo_list_tasks", R"({"assignee_id": null, "date": null})", ""},
        {"nullable folder_id", "qivo_move_meeting",
         R"({"meeting_id": "$A", "project_id": "$B", "folder_id": null, "expected_revision": "v"})", ""},
        {"null of a key that is not nullable", "qivo_list_tasks", R"({"completed": null})",
         "Invalid type for completed: expected boolean"},
        {"null project_id filter", "qivo_list_tasks", R"({"project_id": null})",
         "Invalid type for project_id: expected string"},
        {"nullable key still needs its type", "qivo_list_tasks", R"({"date": 20240501})",
         "Invalid type for date: expected string"},
    });
}

// The rule looks at the value, not the spelling: 10.0 passes and 10.5 doesn't. Near the limit
// doubles are 1024 apart, so 9223372036854774784, which is 2^63 - 1024, is the last one accepted.
// The bound applies to the magnitude: -2^63 is refused as well, although a signed 64-bit integer
// could hold it. Being an integer says nothing about being a sensible limit, so -3 passes.
TEST(AgentToolsValidation, IntegerIsWholeFiniteAndBelowTwoToThe63) {
    constexpr const char* refused = "Invalid type for limit: expected integer";
    runCases({
        {"10.0 is whole", "qivo_list_projects", R"({"limit": 10.0})", ""},
        {"negative is still an integer", "qivo_list_projects", R"({"limit": -3})", ""},
        {"largest double below 2^63", "qivo_list_projects", R"({"limit": 9223372036854774784})", ""},
        {"fraction", "qivo_list_projects", R"({"limit": 10.5})", refused},
        {"numeric text", "qivo_list_projects", R"({"limit": "10"})", refused},
        {"boolean", "qivo_list_projects", R"({"limit": true})", refused},
        {"1e19", "qivo_list_projects", R"({"limit": 1e19})", refused},
        {"exactly 2^63", "qivo_list_projects", R"({"limit": 9223372036854775808})", refused},
        {"exactly -2^63", "qivo_list_projects", R"({"limit": -9223372036854775808})", refused},
        {"live limit follows the same rule", "qivo_get_live_snapshot",
         R"({"session_id": "$A", "limit": 0.5})", refused},
    });
}

// Identifier checks follow type checks and use a fixed key order, not the order in the JSON: with
// assignee_id "x" written before project_id "y", project_id is reported. Only the hyphenated form
// without braces is accepted, in either letter case. Some keys that look like identifiers are left
// alone, such as request_id, destination_group_id with "temp:g", and a meeting_id nested in
// source_ref.
TEST(AgentToolsValidation, IdentifierKeys) {
    runCases({
        {"lower case", "qivo_get_meeting", R"({"meeting_id": "$A"})", ""},
        {"upper case", "qivo_get_meeting", R"({"meeting_id": "$U"})", ""},
        {"not a UUID", "qivo_get_meeting", R"({"meeting_id": "meeting-1"})", "Invalid UUID: meeting_id"},
        {"empty", "qivo_get_meeting", R"({"meeting_id": ""})", "Invalid UUID: meeting_id"},
        {"braces", "qivo_get_meeting", R"({"meeting_id": "{$A}"})", "Invalid UUID: meeting_id"},
        {"no hyphens", "qivo_get_meeting", R"({"meeting_id": "0f8fad5bd9cb469fa16570867728950e"})",
         "Invalid UUID: meeting_id"},
        {"a type error comes first", "qivo_get_meeting", R"({"meeting_id": 42})",
         "Invalid type for meeting_id: expected string"},
        {"fixed order: project_id before assignee_id", "qivo_list_tasks",
         R"({"assignee_id": "x", "project_id": "y"})", "Invalid UUID: project_id"},
        {"fixed order: meeting_id before project_id", "qivo_search",
         R"({"query": "q", "project_id": "y", "meeting_id": "x"})", "Invalid UUID: meeting_id"},
        {"session_id", "qivo_read_live_events", R"({"session_id": "s", "after_cursor": "c"})",
         "Invalid UUID: session_id"},
        {"after_cursor is opaque", "qivo_read_live_events", R"({"session_id": "$A", "after_cursor": "c"})",
         ""},
        {"task_id", "qivo_get_task", R"({"task_id": "t"})", "Invalid UUID: task_id"},
        {"group_id", "qivo_update_task",
         R"({"task_id": "$A", "request_id": "r", "expected_revision": "v", "group_id": "g"})",
         "Invalid UUID: group_id"},
        {"generation_id", "qivo_get_summary", R"({"meeting_id": "$A", "generation_id": "latest"})",
         "Invalid UUID: generation_id"},
        {"folder_id", "qivo_move_meeting",
         R"({"meeting_id": "$A", "project_id": "$B", "folder_id": "root", "expected_revision": "v"})",
         "Invalid UUID: folder_id"},
        {"destination_group_id and request_id are not parsed", "qivo_delete_task_group",
         R"({"project_id": "$A", "group_id": "$B", "expected_revision": "v", "request_id": "r",
             "destination_group_id": "temp:g"})",
         ""},
        {"meeting_id inside source_ref is not parsed", "qivo_create_task",
         R"({"title": "t", "project_id": "$A", "request_id": "r", "source_ref": {"meeting_id": "m"}})", ""},
    });
}

TEST(AgentToolsValidation, MeetingIDs) {
    // Wrong count, wrong form and equal identifiers share this message. Equality ignores letter
    // case, so $A with $U is refused like $B with $B.
    constexpr const char* refused = "meeting_ids must hold two different meeting UUIDs";
    runCases({
        {"two different", "qivo_merge_meetings", R"({"meeting_ids": ["$A", "$B"], "request_id": "r"})", ""},
        {"one", "qivo_merge_meetings", R"({"meeting_ids": ["$A"], "request_id": "r"})", refused},
        {"none", "qivo_merge_meetings", R"({"meeting_ids": [], "request_id": "r"})", refused},
        {"three", "qivo_merge_meetings", R"({"meeting_ids": ["$A", "$B", "$U"], "request_id": "r"})",
         refused},
        {"UUID and other text", "qivo_merge_meetings", R"({"meeting_ids": ["$A", "m2"], "request_id": "r"})",
         refused},
        {"UUID and a number", "qivo_merge_meetings", R"({"meeting_ids": ["$A", 2], "request_id": "r"})",
         refused},
        {"same UUID in two letter cases", "qivo_merge_meetings",
         R"({"meeting_ids": ["$A", "$U"], "request_id": "r"})", refused},
        {"same text twice", "qivo_merge_meetings", R"({"meeting_ids": ["$B", "$B"], "request_id": "r"})",
         refused},
    });
}

// The after and before filters need a date, a time and a zone, either Z or an offset. A number
// fails earlier, on its type. The date argument of the task tools isn't held to this format, so a
// bare day passes there.
TEST(AgentToolsValidation, DateFilters) {
    runCases({
        {"UTC", "qivo_list_meetings", R"({"after": "2024-05-01T10:00:00Z"})", ""},
        {"offset", "qivo_list_meetings", R"({"after": "2024-05-01T10:00:00+03:00"})", ""},
        {"fractional seconds", "qivo_list_meetings", R"({"after": "2024-05-01T10:00:00.250Z"})", ""},
        {"date only", "qivo_list_meetings", R"({"after": "2024-05-01"})",
         "after must be ISO 8601 with timezone"},
        {"no zone", "qivo_list_meetings", R"({"after": "2024-05-01T10:00:00"})",
         "after must be ISO 8601 with timezone"},
        {"before", "qivo_search", R"({"query": "q", "before": "yesterday"})",
         "before must be ISO 8601 with timezone"},
        {"after is checked before before", "qivo_list_meetings", R"({"after": "x", "before": "y"})",
         "after must be ISO 8601 with timezone"},
        {"a number is a type error", "qivo_list_meetings", R"({"before": 1714557600})",
         "Invalid type for before: expected string"},
        {"find_meeting has the filters", "qivo_find_meeting", R"({"query": "q", "before": "2024-05-01"})",
         "before must be ISO 8601 with timezone"},
        {"the task date is a day, not a filter", "qivo_list_tasks", R"({"date": "2024-05-01"})", ""},
    });
}

// The flag lifts the unknown-argument check for exactly _task_projects and _meeting_projects, and
// their values aren't inspected: 5 passes where a list would be usual. It relaxes nothing else, so
// a missing meeting_id is still reported.
TEST(AgentToolsValidation, InternalScopeKeys) {
    constexpr const char* valid = R"({"meeting_id": "$A", "_task_projects": [], "_meeting_projects": []})";
    runCases({
        {"let through for a forwarding dispatcher", "qivo_get_meeting", valid, "", true},
        {"any value is let through", "qivo_get_meeting", R"({"meeting_id": "$A", "_task_projects": 5})", "",
         true},
        {"ordinary unknown arguments otherwise", "qivo_get_meeting",
         R"({"meeting_id": "$A", "_task_projects": []})", "Unknown argument: _task_projects"},
        {"ordinary unknown arguments otherwise (meetings)", "qivo_get_meeting",
         R"({"meeting_id": "$A", "_meeting_projects": []})", "Unknown argument: _meeting_projects"},
        {"only those two keys", "qivo_get_meeting", R"({"meeting_id": "$A", "_projects": []})",
         "Unknown argument: _projects", true},
        {"required keys are still required", "qivo_get_meeting", R"({"_task_projects": []})",
         "Missing meeting_id", true},
    });
}

// Failures found inside operations must reach the caller with their own text. The batch is looked
// at last: with project_id "p" and an empty operations list, the identifier is reported, not the
// empty batch.
TEST(AgentToolsValidation, BatchOperationsAreCheckedAndTheirFailuresPassThrough) {
    runCases({
        {"a valid batch", "qivo_apply_task_changes",
         R"({"project_id": "$A", "request_id": "r",
             "operations": [{"type": "create_group", "op_id": "c1", "temp_id": "g1", "name": "Next"}]})",
         ""},
        {"empty batch", "qivo_apply_task_changes",
         R"({"project_id": "$A", "request_id": "r", "operations": []})",
         "operations must contain 1...200 changes"},
        {"unknown operation", "qivo_apply_task_changes",
         R"({"project_id": "$A", "request_id": "r", "operations": [{"type": "delete_task", "op_id": "d1"}]})",
         "Unknown operation, duplicate/long op_id, or extra operation fields"},
        {"identifiers are checked before the batch", "qivo_apply_task_changes",
         R"({"project_id": "p", "request_id": "r", "operations": []})", "Invalid UUID: project_id"},
        {"operations must be an array", "qivo_apply_task_changes",
         R"({"project_id": "$A", "request_id": "r", "operations": {}})",
         "Invalid type for operations: expected array"},
    });
}

// A value for each property that is valid on its own: every tool then accepts its full argument set.
AgentJSON validValue(const std::string& key, const std::string& type) {
    // Keys with rules beyond their type are handled by name first, because the generic values
    // below would be refused for them: a UUID is no timestamp, and an empty array is neither two
    // meetings nor a batch of at least one change. A new property with such a rule needs its own
    // line here.
    if (key == "after" || key == "before") return "2024-05-01T10:00:00Z";
    if (key == "meeting_ids") return AgentJSON::array({uuidA, uuidB});
    if (key == "operations") {
        return arguments(R"([{"type": "create_group", "op_id": "c1", "temp_id": "g1", "name": "Next"}])");
    }
    // A UUID suits both the string keys that are parsed as identifiers and those that take free
    // text.
    if (type == "string") return uuidA;
    if (type == "integer") return 1;
    if (type == "number") return 1.5;
    if (type == "boolean") return true;
    if (type == "array") return AgentJSON(JSONArray{});
    return AgentJSON(JSONObject{});
}

// Walks the catalog itself, so a newly added tool is covered without a new row. It catches a tool
// whose listed properties or required keys disagree with what validate accepts.
TEST(AgentToolsValidation, EveryToolAcceptsItsFullAndItsMinimalArguments) {
    for (const AgentTool& tool : AgentTools::all()) {
        SCOPED_TRACE(tool.name);
        JSONObject full;
        for (const auto& [key, type] : tool.properties) full.set(key, validValue(key, type));
        expectOutcome(tool.name, AgentJSON(full), false, "");

        JSONObject minimal;
        // Values are taken from the full set, so each required key must also be listed in the
        // tool's properties; otherwise there is nothing to copy.
        for (const std::string& key : tool.required) minimal.set(key, *full.find(key));
        expectOutcome(tool.name, AgentJSON(minimal), false, "");
    }
}

// Outcome of a hostile call: passing or an invalid_arguments failure are both fine; anything else is not.
void expectNoOtherFailure(std::string_view tool, const AgentJSON& args) {
    // Used where the exact message doesn't matter. Returning normally counts as success too, since
    // some samples happen to be valid for some keys.
    try {
        AgentTools::validate(tool, args, false);
    } catch (const AgentFailure& failure) {
        // Handlers are tried in order, so this one stands before the general one and an
        // AgentFailure is judged by its code.
        EXPECT_EQ(failure.code(), "invalid_arguments") << failure.message();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected exception: " << error.what();
    }
}

TEST(AgentToolsValidation, WrongTypesEverywhere) {
    // Mixes plain type errors with values that have a usable type but awkward content: 1e300 is
    // whole yet far above the integer bound, "temp:x" is text but no UUID, and the last object
    // looks like a batch operation that lacks its other fields.
    const AgentJSON samples[] = {AgentJSON(),
                                 AgentJSON(false),
                                 AgentJSON(-0.0),
                                 AgentJSON(1e300),
                                 AgentJSON(""),
                                 AgentJSON("temp:x"),
                                 AgentJSON::array({AgentJSON()}),
                                 AgentJSON::object({{"type", "create_group"}})};
    for (const AgentTool& tool : AgentTools::all()) {
        SCOPED_TRACE(tool.name);
        for (const AgentJSON& sample : samples) {
            JSONObject args;
            // With the sample under each key at once, an early check may end the call before later
            // keys are examined. The loop below therefore spoils one key at a time.
            for (const auto& [key, type] : tool.properties) args.set(key, sample);
            expectNoOtherFailure(tool.name, AgentJSON(args));
            for (const auto& [key, type] : tool.properties) {
                JSONObject one;
                for (const auto& [other, otherType] : tool.properties)
                    one.set(other, validValue(other, otherType));
                // Set after the valid values, so that the sample replaces the one for this key
                // while the rest stay valid and don't hide its outcome.
                one.set(key, sample);
                expectNoOtherFailure(tool.name, AgentJSON(std::move(one)));
            }
        }
    }
}

// Builds from the inside out: depth 2 gives {"a": {"a": v}}, where v is a default AgentJSON, and
// depth 0 gives v alone. The loop avoids recursion, so building the value costs no stack per
// level.
AgentJSON deeplyNested(std::size_t depth) {
    AgentJSON value;
    for (std::size_t i = 0; i < depth; ++i) {
        JSONObject wrapper;
        wrapper.set("a", std::move(value));
        value = AgentJSON(std::move(wrapper));
    }
    return value;
}

TEST(AgentToolsValidation, DeepAndLargeValuesFailCleanly) {
    // Deep enough that a function calling itself once per level could exhaust the stack. Each deep
    // value is also destroyed when its call ends, so the test covers destruction as well as
    // validation.
    constexpr std::size_t depth = 100000;
    {
        SCOPED_TRACE("deep value under a string key");
        JSONObject args;
        args.set("query", deeplyNested(depth));
        expectOutcome("qivo_search", AgentJSON(std::move(args)), false,
                      "Invalid type for query: expected string");
    }
    {
        SCOPED_TRACE("deep value as an object argument");
        JSONObject args;
        for (const char* key : {"title", "request_id"}) args.set(key, "x");
        args.set("project_id", uuidA);
        // Expected to pass: source_ref only has to be an object, and its contents aren't
        // restricted by depth.
        args.set("source_ref", deeplyNested(depth));
        expectOutcome("qivo_create_task", AgentJSON(std::move(args)), false, "");
    }
    {
        SCOPED_TRACE("deep value inside a batch operation");
        JSONObject operation{{"type", "create_group"}, {"op_id", "c1"}, {"name", "n"}};
        // Inside a batch the value is examined further than source_ref is, and the failure must
        // name the operation by its op_id, c1.
        operation.set("temp_id", deeplyNested(depth));
        JSONArray operations;
        operations.push_back(AgentJSON(std::move(operation)));
        JSONObject args{{"project_id", uuidA}, {"request_id", "r"}};
        args.set("operations", AgentJSON(std::move(operations)));
        expectOutcome("qivo_apply_task_changes", AgentJSON(std::move(args)), false,
                      "Operation c1: invalid temp_id");
    }
    {
        SCOPED_TRACE("10,000 meeting IDs");
        // Breaks two rules at once, the count and the repeated UUID, which lead to the same
        // message.
        JSONArray ids(10000, AgentJSON(uuidA));
        JSONObject args{{"request_id", "r"}};
        args.set("meeting_ids", AgentJSON(std::move(ids)));
        expectOutcome("qivo_merge_meetings", AgentJSON(std::move(args)), false,
                      "meeting_ids must hold two different meeting UUIDs");
    }
    {
        SCOPED_TRACE("10,000 operations");
        // These operations have no op_id, so expecting the size message shows that the count is
        // checked before the contents of any operation.
        JSONArray operations(10000, AgentJSON::object({{"type", "create_group"}}));
        JSONObject args{{"project_id", uuidA}, {"request_id", "r"}};
        args.set("operations", AgentJSON(std::move(operations)));
        expectOutcome("qivo_apply_task_changes", AgentJSON(std::move(args)), false,
                      "operations must contain 1...200 changes");
    }
    {
        SCOPED_TRACE("10,000 unknown keys");
        JSONObject args;
        // k0 comes first both in insertion order and in text order, so the expected message holds
        // under either and doesn't settle which one validate follows.
        for (int i = 0; i < 10000; ++i) args.set("k" + std::to_string(i), i);
        expectOutcome("qivo_get_status", AgentJSON(std::move(args)), false, "Unknown argument: k0");
    }
}

}  // namespace
}  // namespace qivo
