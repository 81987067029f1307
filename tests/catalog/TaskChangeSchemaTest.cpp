/*
 * Exercises TaskChangeSchema from two sides: what validate accepts or refuses, and what the JSON
 * schema and tables it publishes look like. On the validate side, failureOf turns a thrown
 * AgentFailure into an optional, and expectOutcome compares that with a message, where an empty
 * message stands for success. Inputs come from a table of JSON texts or are built directly as
 * values when size, depth or raw bytes matter. On the schema side, oneOf holds one static copy of
 * the schema, and operationSchema looks up one operation in it by type. The expected texts are
 * exact, so a reworded message, description or reordered array has to be changed here too.
 */
#include "catalog/TaskChangeSchema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/AgentFailure.h"

namespace qivo {
namespace {

// The failure validate raises for the operations, or none when they pass.
std::optional<AgentFailure> failureOf(const JSONArray& operations) {
    // Only AgentFailure is turned into a result. An exception of another type passes through and
    // fails the running test, so it can't be mistaken for an ordinary refusal. The failure is
    // returned as a copy because the caught object ends with the handler.
    try {
        TaskChangeSchema::validate(operations);
    } catch (const AgentFailure& failure) {
        return failure;
    }
    return std::nullopt;
}

// The decoded value is a temporary that lives until the end of the full expression, so the array
// reference stays valid while the other overload runs. The text must decode to an array at the top
// level, since the result of array() is dereferenced directly.
std::optional<AgentFailure> failureOf(std::string_view operationsJSON) {
    return failureOf(*AgentJSON::decode(operationsJSON).array());
}

// Passing an empty string as the message asks for success, so a refusal with an empty message
// can't be expected through this helper.
void expectOutcome(const std::optional<AgentFailure>& failure, const std::string& message) {
    if (message.empty()) {
        // The streamed part is evaluated only when the expectation fails, which is exactly when
        // failure holds a value. On success the empty optional is not dereferenced.
        EXPECT_FALSE(failure.has_value()) << failure->message();
        return;
    }
    // A fatal assertion is needed here because the lines below dereference failure. It returns
    // from this helper alone, so a caller looping over cases goes on to the next one. It also
    // requires the helper to return void.
    ASSERT_TRUE(failure.has_value()) << "passed, expected: " << message;
    // The same code is expected for every refusal, so the message is what tells one cause from
    // another.
    EXPECT_EQ(failure->code(), "invalid_arguments");
    EXPECT_EQ(failure->message(), message);
    EXPECT_TRUE(failure->details().isNull());
}

// $T and $U: one task UUID in lower and upper case; $G: a group UUID; $R: a snapshot revision.
std::string expand(std::string text) {
    // None of the values contains a dollar sign, so one replacement can't create a placeholder for
    // a later one and the order of the entries doesn't matter.
    const std::pair<std::string_view, std::string_view> names[] = {
        {"$T", "0f8fad5b-d9cb-469f-a165-70867728950e"},
        {"$U", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
        {"$G", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
        {"$R", "5d41402abc4b2a76b9719d911017c592"},
    };
    for (const auto& [name, value] : names) {
        // The search resumes behind the inserted value, so fresh text isn't scanned again. With
        // "$T":"$R" as the text, $T is found at index 1, its 36-character value is inserted, and
        // the next search starts at 37.
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
            text.replace(at, name.size(), value);
        }
    }
    return text;
}

// The members are plain pointers to string literals, which live as long as the program, so the
// table owns nothing and needs no cleanup.
struct Case {
    // Printed with a failure to identify the row, since the rows share one loop and one source
    // line for the check.
    const char* description;
    const char* operations;  // JSON text; $T/$U/$G/$R expanded
    const char* message;     // empty: validate passes
};

// One message covers several causes: an unknown type, a repeated or overlong op_id, and a surplus
// key. A case expecting it should therefore be valid in the other respects, or it may pass for the
// wrong reason.
constexpr const char* unknown = "Unknown operation, duplicate/long op_id, or extra operation fields";

const Case validateCases[] = {
    // Element count.
    {"empty batch", R"([])", "operations must contain 1...200 changes"},

    // Every operation in its minimal accepted form.
    {"create_group", R"([{"type":"create_group","op_id":"c1","temp_id":"g1","name":"Inbox"}])", ""},
    {"rename_group",
     R"([{"type":"rename_group","op_id":"r1","group_id":"$G","expected_revision":"$R","name":"N"}])", ""},
    {"move_group",
     R"([{"type":"move_group","op_id":"g2","group_id":"$G","expected_revision":"$R","position":0}])", ""},
    {"delete_group", R"([{"type":"delete_group","op_id":"d1","group_id":"$G","expected_revision":"$R"}])",
     ""},
    {"update_task",
     R"([{"type":"update_task","op_id":"u1","task_id":"$T","expected_revision":"$R","title":"T"}])", ""},
    {"move_task to the root",
     R"([{"type":"move_task","op_id":"m1","task_id":"$T","expected_revision":"$R","group_id":null}])", ""},
    {"every field of delete_group",
     R"([{"type":"delete_group","op_id":"d1","group_id":"$G","expected_revision":"$R","on_nonempty":"move",
          "destination_group_id":"temp:g1","task_revisions":{"$T":"$R"}}])",
     ""},
    {"a batch of several operations referring to a new group",
     R"([{"type":"create_group","op_id":"c1","temp_id":"g1","name":"New"},
         {"type":"move_task","op_id":"m1","task_id":"$T","expected_revision":"$R","group_id":"temp:g1",
          "position":3}])",
     ""},

    // "type" and "op_id".
    {"operation is a number", R"([5])", "Required string: type"},
    {"operation is an array", R"([["create_group"]])", "Required string: type"},
    {"operation is a string", R"(["create_group"])", "Required string: type"},
    {"operation is null", R"([null])", "Required string: type"},
    {"type missing", R"([{"op_id":"c1","temp_id":"g1","name":"N"}])", "Required string: type"},
    {"type empty", R"([{"type":"","op_id":"c1"}])", "Required string: type"},
    {"type not a string", R"([{"type":5,"op_id":"c1"}])", "Required string: type"},
    {"type is checked before op_id", R"([{"type":null,"op_id":""}])", "Required string: type"},
    {"op_id missing", R"([{"type":"create_group","temp_id":"g1","name":"N"}])", "Required string: op_id"},
    {"op_id empty", R"([{"type":"create_group","op_id":"","temp_id":"g1","name":"N"}])",
     "Required string: op_id"},
    {"op_id a number", R"([{"type":"create_group","op_id":7,"temp_id":"g1","name":"N"}])",
     "Required string: op_id"},
    {"op_id null", R"([{"type":"create_group","op_id":null,"temp_id":"g1","name":"N"}])",
     "Required string: op_id"},

    // Unknown operations, op_id length and uniqueness, extra keys.
    {"repeated op_id",
     R"([{"type":"create_group","op_id":"x","temp_id":"g1","name":"A"},
         {"type":"create_group","op_id":"x","temp_id":"g2","name":"B"}])",
     unknown},
    {"repeated op_id across operation types",
     R"([{"type":"create_group","op_id":"x","temp_id":"g1","name":"A"},
         {"type":"delete_group","op_id":"x","group_id":"temp:g1"}])",
     unknown},
    {"canonically equivalent op_ids are the same op_id",
     R"([{"type":"create_group","op_id":"caf\u00e9","temp_id":"g1","name":"A"},
         {"type":"create_group","op_id":"cafe\u0301","temp_id":"g2","name":"B"}])",
     unknown},
    {"op_ids differing in case are distinct",
     R"([{"type":"create_group","op_id":"a","temp_id":"g1","name":"A"},
         {"type":"create_group","op_id":"A","temp_id":"g2","name":"B"}])",
     ""},
    {"unknown type", R"([{"type":"delete_task","op_id":"x","task_id":"$T","expected_revision":"$R"}])",
     unknown},
    {"type in the wrong case", R"([{"type":"Create_Group","op_id":"x","temp_id":"g1","name":"A"}])", unknown},
    {"extra key", R"([{"type":"create_group","op_id":"c1","temp_id":"g1","name":"A","note":"x"}])", unknown},
    {"extra key even when null",
     R"([{"type":"create_group","op_id":"c1","temp_id":"g1","name":"A","note":null}])", unknown},
    {"field of another operation",
     R"([{"type":"rename_group","op_id":"r1","group_id":"$G","expected_revision":"$R","name":"N",
        "position":1}])",
     unknown},
    {"patch field outside update_task",
     R"([{"type":"move_task","op_id":"m1","task_id":"$T","expected_revision":"$R","group_id":null,
        "title":"T"}])",
     unknown},
    {"unknown type is refused before missing fields", R"([{"type":"archive","op_id":"a1"}])", unknown},

    // Required fields.
    {"move_task without group_id",
     R"([{"type":"move_task","op_id":"m1","task_id":"$T","expected_revision":"$R"}])",
     "Operation m1: missing group_id"},
    {"required fields are reported in list order", R"([{"type":"create_group","op_id":"c1"}])",
     "Operation c1: missing temp_id"},
    {"second required field", R"([{"type":"create_group","op_id":"c1","temp_id":"g1"}])",
     "Operation c1: missing name"},
    {"required null is missing",
     R"([{"type":"rename_group","op_id":"r1","group_id":"$G","expected_revision":"$R","name":null}])",
     "Operation r1: missing name"},
    {"group_id null outside move_task", R"([{"type":"delete_group","op_id":"d1","group_id":null}])",
     "Operation d1: missing group_id"},
    {"null position is missing",
     R"([{"type":"move_group","op_id":"g2","group_id":"$G","expected_revision":"$R","position":null}])",
     "Operation g2: missing position"},
    {"missing is checked before types", R"([{"type":"update_task","op_id":"u1","task_id":5,"title":"T"}])",
     "Operation u1: missing expected_revision"},
    {"move_task into a new group still needs expected_revision",
     R"([{"type":"move_task","op_id":"m1","task_id":"$T","group_id":"temp:g1"}])",
     "Operation m1: missing expected_revision"},

    // Value types.
    {"negative position",
     R"([{"type":"move_group","op_id":"g2","group_id":"$G","expected_revision":"$R","position":-1}])",
     "Operation g2: invalid position"},
    {"fractional position",
     R"([{"type":"move_group","op_id":"g2","group_id":"$G","expected_revision":"$R","position":1.5}])",
     "Operation g2: invalid position"},
    {"position as text",
     R"([{"type":"move_group","op_id":"g2","group_id":"$G","expected_revision":"$R","position":"2"}])",
     "Operation g2: invalid position"},
    {"position of 2^63",
     R"([{"type":"move_group","op_id":"g2","group_id":"$G","expected_revision":"$R",
          "position":9223372036854775808}])",
     "Operation g2: invalid position"},
    {"position as boolean",
     R"([{"type":"move_group","op_id":"g2","group_id":"$G","expected_revision":"$R","position":true}])",
     "Operation g2: invalid position"},
    {"whole position written with a fraction",
     R"([{"type":"move_group","op_id":"g2","group_id":"$G","expected_revision":"$R","position":2.0}])", ""},
    {"large position",
     R"([{"type":"move_group","op_id":"g2","group_id":"$G","expected_revision":"$R","position":1e15}])", ""},
    {"move_task position negative",
     R"([{"type":"move_task","op_id":"m1","task_id":"$T","expected_revision":"$R","group_id":null,
        "position":-3}])",
     "Operation m1: invalid position"},
    {"move_task group_id a number",
     R"([{"type":"move_task","op_id":"m1","task_id":"$T","expected_revision":"$R","group_id":5}])",
     "Operation m1: invalid group_id"},
    {"group_id an object",
     R"([{"type":"rename_group","op_id":"r1","group_id":{},"expected_revision":"$R","name":"N"}])",
     "Operation r1: invalid group_id"},
    {"temp_id a number", R"([{"type":"create_group","op_id":"c1","temp_id":1,"name":"N"}])",
     "Operation c1: invalid temp_id"},
    {"optional null is invalid outside its three fields",
     R"([{"type":"move_group","op_id":"g2","group_id":"$G","expected_revision":null,"position":1}])",
     "Operation g2: invalid expected_revision"},
    {"on_nonempty null",
     R"([{"type":"delete_group","op_id":"d1","group_id":"$G","expected_revision":"$R","on_nonempty":null}])",
     "Operation d1: invalid on_nonempty"},
    {"destination_group_id a number",
     R"([{"type":"delete_group","op_id":"d1","group_id":"$G","expected_revision":"$R",
        "destination_group_id":3}])",
     "Operation d1: invalid destination_group_id"},
    {"enum and pattern are published, not enforced",
     R"([{"type":"create_group","op_id":"c1","temp_id":"no spaces?","name":"  "},
         {"type":"delete_group","op_id":"d1","group_id":"not-a-uuid","expected_revision":"$R",
          "on_nonempty":"explode","destination_group_id":"nowhere"}])",
     ""},
    {"update_task without a patch field",
     R"([{"type":"update_task","op_id":"u1","task_id":"$T","expected_revision":"$R"}])",
     "update_task requires at least one field to change"},
    {"date null is a change",
     R"([{"type":"update_task","op_id":"u1","task_id":"$T","expected_revision":"$R","date":null}])", ""},
    {"assignee_id null is a change",
     R"([{"type":"update_task","op_id":"u1","task_id":"$T","expected_revision":"$R","assignee_id":null}])",
     ""},
    {"title null",
     R"([{"type":"update_task","op_id":"u1","task_id":"$T","expected_revision":"$R","title":null}])",
     "Operation u1: invalid title"},
    {"notes null",
     R"([{"type":"update_task","op_id":"u1","task_id":"$T","expected_revision":"$R","notes":null}])",
     "Operation u1: invalid notes"},
    {"empty notes clear them",
     R"([{"type":"update_task","op_id":"u1","task_id":"$T","expected_revision":"$R","notes":""}])", ""},
    {"completed as a number",
     R"([{"type":"update_task","op_id":"u1","task_id":"$T","expected_revision":"$R","completed":1}])",
     "Operation u1: invalid completed"},
    {"checklist an object",
     R"([{"type":"update_task","op_id":"u1","task_id":"$T","expected_revision":"$R","checklist":{}}])",
     "Operation u1: invalid checklist"},
    {"checklist items are not checked",
     R"([{"type":"update_task","op_id":"u1","task_id":"$T","expected_revision":"$R",
        "checklist":[{"text":""}, 5]}])",
     ""},
    {"date a number",
     R"([{"type":"update_task","op_id":"u1","task_id":"$T","expected_revision":"$R","date":20240501}])",
     "Operation u1: invalid date"},
    {"task_id type is checked before its UUID form",
     R"([{"type":"update_task","op_id":"u1","task_id":5,"expected_revision":"$R","title":"T"}])",
     "Operation u1: invalid task_id"},

    // task_revisions.
    {"the same task in two cases",
     R"([{"type":"delete_group","op_id":"d1","group_id":"$G","expected_revision":"$R",
          "task_revisions":{"$T":"$R","$U":"$R"}}])",
     "Duplicate normalized task UUIDs"},
    {"duplicates are found before a bad key",
     R"([{"type":"delete_group","op_id":"d1","group_id":"$G","expected_revision":"$R",
          "task_revisions":{"-task-1":"$R","$T":"$R","$U":"$R"}}])",
     "Duplicate normalized task UUIDs"},
    {"duplicates are found before a bad value",
     R"([{"type":"delete_group","op_id":"d1","group_id":"$G","expected_revision":"$R",
          "task_revisions":{"$U":1,"$T":"$R"}}])",
     "Duplicate normalized task UUIDs"},
    {"keys equal after Unicode upper-casing",
     R"([{"type":"delete_group","op_id":"d1","group_id":"$G","expected_revision":"$R",
          "task_revisions":{"stra\u00dfe":"$R","STRASSE":"$R"}}])",
     "Duplicate normalized task UUIDs"},
    {"key that is not a UUID",
     R"([{"type":"delete_group","op_id":"d1","group_id":"$G","expected_revision":"$R",
          "task_revisions":{"task-1":"$R"}}])",
     "Operation d1: invalid task_revisions"},
    {"UUID key in braces",
     R"([{"type":"delete_group","op_id":"d1","group_id":"$G","expected_revision":"$R",
          "task_revisions":{"{$T}":"$R"}}])",
     "Operation d1: invalid task_revisions"},
    {"numeric revision",
     R"([{"type":"delete_group","op_id":"d1","group_id":"$G","expected_revision":"$R",
          "task_revisions":{"$T":7}}])",
     "Operation d1: invalid task_revisions"},
    {"task_revisions an array",
     R"([{"type":"delete_group","op_id":"d1","group_id":"$G","expected_revision":"$R",
        "task_revisions":["$T"]}])",
     "Operation d1: invalid task_revisions"},
    {"task_revisions null",
     R"([{"type":"delete_group","op_id":"d1","group_id":"$G","expected_revision":"$R",
        "task_revisions":null}])",
     "Operation d1: invalid task_revisions"},
    {"empty task_revisions",
     R"([{"type":"delete_group","op_id":"d1","group_id":"$G","expected_revision":"$R","task_revisions":{}}])",
     ""},

    // expected_revision.
    {"rename of a new group needs no revision",
     R"([{"type":"rename_group","op_id":"r1","group_id":"temp:g1","name":"N"}])", ""},
    {"rename of an existing group needs one",
     R"([{"type":"rename_group","op_id":"r1","group_id":"$G","name":"N"}])",
     "Required string: expected_revision"},
    {"move of a new group needs no revision",
     R"([{"type":"move_group","op_id":"g2","group_id":"temp:g1","position":0}])", ""},
    {"delete of an existing group needs one", R"([{"type":"delete_group","op_id":"d1","group_id":"$G"}])",
     "Required string: expected_revision"},
    {"the temp: prefix is case sensitive", R"([{"type":"delete_group","op_id":"d1","group_id":"TEMP:g1"}])",
     "Required string: expected_revision"},
    {"empty revision",
     R"([{"type":"rename_group","op_id":"r1","group_id":"$G","expected_revision":"","name":"N"}])",
     "Required string: expected_revision"},
    {"empty revision of move_task into a new group",
     R"([{"type":"move_task","op_id":"m1","task_id":"$T","expected_revision":"","group_id":"temp:g1"}])",
     "Required string: expected_revision"},
    {"empty revision of update_task",
     R"([{"type":"update_task","op_id":"u1","task_id":"$T","expected_revision":"","title":"T"}])",
     "Required string: expected_revision"},

    // UUIDs.
    {"task_id not a UUID",
     R"([{"type":"update_task","op_id":"u1","task_id":"task-1","expected_revision":"$R","title":"T"}])",
     "Invalid UUID: task_id"},
    {"task_id without hyphens",
     R"([{"type":"move_task","op_id":"m1","task_id":"0f8fad5bd9cb469fa16570867728950e",
        "expected_revision":"$R",
          "group_id":null}])",
     "Invalid UUID: task_id"},
    {"task_id empty",
     R"([{"type":"update_task","op_id":"u1","task_id":"","expected_revision":"$R","title":"T"}])",
     "Required string: task_id"},
    {"upper-case task_id",
     R"([{"type":"update_task","op_id":"u1","task_id":"$U","expected_revision":"$R","completed":true}])", ""},
    {"assignee_id not a UUID",
     R"([{"type":"update_task","op_id":"u1","task_id":"$T","expected_revision":"$R","assignee_id":"bob"}])",
     "Invalid UUID: assignee_id"},
    {"assignee_id a UUID",
     R"([{"type":"update_task","op_id":"u1","task_id":"$T","expected_revision":"$R","assignee_id":"$G"}])",
     ""},
    {"group ids are not parsed",
     R"([{"type":"move_task","op_id":"m1","task_id":"$T","expected_revision":"$R",
        "group_id":"temp:nowhere"}])",
     ""},

    // The first failing operation decides.
    {"a later operation fails",
     R"([{"type":"create_group","op_id":"c1","temp_id":"g1","name":"A"},
         {"type":"move_group","op_id":"g2","group_id":"temp:g1","position":-1}])",
     "Operation g2: invalid position"},
    {"an earlier failure hides a later one",
     R"([{"type":"rename_group","op_id":"r1","group_id":"$G","name":"N"}, 5])",
     "Required string: expected_revision"},
};

// Several rows carry two defects to fix the order of checks: type, then op_id, then the shared
// unknown-operation message, then missing fields, then value types. For example, an update_task
// with task_id 5 and no expected_revision is reported as missing expected_revision, not as an
// invalid task_id. Moving a check inside validate can break these rows even if the set of accepted
// batches stays the same.
TEST(TaskChangeSchemaValidate, Cases) {
    for (const Case& c : validateCases) {
        // The trace lasts for one loop iteration and also covers assertions raised inside
        // expectOutcome, whose own line number would not reveal the row.
        SCOPED_TRACE(c.description);
        // Placeholders are expanded in the operations but not in the expected message, so a
        // message must be written out literally.
        expectOutcome(failureOf(expand(c.operations)), c.message);
    }
}

// Derives temp_id and name from opID, so different op_ids give different groups and op_id is the
// one thing a test varies. With a 64-character opID the temp_id has 65 characters, above the
// maxLength of 64 in the schema, yet such an operation is expected to pass: validate does not
// enforce that limit on temp_id.
AgentJSON createGroup(const std::string& opID) {
    return AgentJSON::object(
        {{"type", "create_group"}, {"op_id", opID}, {"temp_id", "g" + opID}, {"name", "Group " + opID}});
}

TEST(TaskChangeSchemaValidate, OperationCountLimits) {
    JSONArray operations;
    // The ids run from "0" to "199". They must differ, because a repeated op_id would be refused
    // before the upper limit could be shown to pass.
    for (int i = 0; i < 200; ++i) operations.push_back(createGroup(std::to_string(i)));
    expectOutcome(failureOf(operations), "");
    // This is the 201st operation, and its id is still unused, so the count is the only reason
    // left to refuse the batch.
    operations.push_back(createGroup("200"));
    expectOutcome(failureOf(operations), "operations must contain 1...200 changes");
    // The count is refused before any operation is looked at.
    JSONArray junk(10000, AgentJSON(5));
    // Looking at the first element would give "Required string: type", as the number 5 is not an
    // object. Getting the count message instead proves that the size check comes first and that an
    // oversized batch costs no per-element work.
    expectOutcome(failureOf(junk), "operations must contain 1...200 changes");
}

// The rows sit on both sides of the limit of 64 and mix character widths, so counting bytes or
// UTF-16 units instead of scalars would give a wrong result in at least one of them. For example,
// 63 ASCII characters plus one four-byte character make 64 scalars, but 67 bytes and 65 UTF-16
// units, and must pass.
TEST(TaskChangeSchemaValidate, OpIDLengthCountsUnicodeScalars) {
    const struct {
        const char* description;
        // Held as an owning string, unlike the pointers beside it, because the values are built at
        // run time.
        std::string opID;
        const char* message;
    } cases[] = {
        {"64 ASCII characters", std::string(64, 'a'), ""},
        {"65 ASCII characters", std::string(65, 'a'), unknown},
        {"64 two-byte characters",
         [] {
             std::string s;
             // The two escaped bytes form one character, so the result has 64 characters in 128
             // bytes. A limit applied to bytes would refuse it.
             for (int i = 0; i < 64; ++i) s += "\xC3\xA9";
             return s;
         }(),
         ""},
        {"65 two-byte characters",
         [] {
             std::string s;
             // One character more than the row before, 130 bytes in total, which must be refused.
             for (int i = 0; i < 65; ++i) s += "\xC3\xA9";
             return s;
         }(),
         unknown},
        {"64 four-byte characters (256 bytes)",
         [] {
             std::string s;
             // A four-byte character takes two UTF-16 units, so this string has 128 units but
             // still 64 scalars and must pass.
             for (int i = 0; i < 64; ++i) s += "\xF0\x9F\x98\x80";
             return s;
         }(),
         ""},
        {"63 ASCII and one four-byte character", std::string(63, 'a') + "\xF0\x9F\x98\x80", ""},
        {"64 ASCII and one four-byte character", std::string(64, 'a') + "\xF0\x9F\x98\x80", unknown},
        {"a megabyte", std::string(1 << 20, 'x'), unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // A batch of a single operation rules out a repeated op_id, so the shared message can come
        // only from the length here.
        JSONArray operations{createGroup(c.opID)};
        expectOutcome(failureOf(operations), c.message);
    }
}

// Nesting far deeper than the decoder accepts, built in code without recursion.
AgentJSON deeplyNested() {
    // The innermost value is an empty array, and each pass of the loop wraps it in one more,
    // ending with 20001 arrays inside each other.
    AgentJSON deep = JSONArray{};
    for (int i = 0; i < 20000; ++i) {
        JSONArray outer;
        // Moving hands over the structure built so far, where a copy would have to walk its full
        // depth in each pass. The moved-from variable is given a new value on the next line before
        // it is used again.
        outer.push_back(std::move(deep));
        deep = AgentJSON(std::move(outer));
    }
    return deep;
}

// One operation is damaged step by step without undoing the earlier changes. Each new value must
// be reported ahead of, or in spite of, what is already there, and none of the checks may descend
// into the nested arrays.
TEST(TaskChangeSchemaValidate, HostileValues) {
    JSONArray operations;
    // The operation starts without a field to change, so it would be refused as it stands. The
    // checklist set next both supplies that field and carries the nested value.
    operations.push_back(AgentJSON::object({{"type", "update_task"},
                                            {"op_id", "u1"},
                                            {"task_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                            {"expected_revision", "r"}}));
    // This passes because the outermost value is an array, the one thing required of a checklist
    // here. The items are left unexamined, whatever their depth.
    operations[0].object()->set("checklist", deeplyNested());
    expectOutcome(failureOf(operations), "");
    // The nested value is an array where a string is required, so the type check refuses it from
    // its outer kind alone.
    operations[0].object()->set("title", deeplyNested());
    expectOutcome(failureOf(operations), "Operation u1: invalid title");
    // The bad title is still present, but type is read first and decides the message.
    operations[0].object()->set("type", deeplyNested());
    expectOutcome(failureOf(operations), "Required string: type");

    // A large revisions map is scanned once; its duplicate sits at the end.
    JSONObject revisions;
    // The number is padded to 12 hexadecimal digits, so the 10000 keys are distinct and have the
    // form of a UUID.
    for (int i = 0; i < 10000; ++i) {
        // The fixed prefix has 24 characters and the number 12, which with the terminating null
        // makes 37 bytes and fits into 40.
        char key[40];
        std::snprintf(key, sizeof key, "00000000-0000-4000-8000-%012x", static_cast<unsigned>(i));
        revisions.set(key, "r");
    }
    // The last key from the loop, for 9999, ends in 270f. This one ends in 270F, so it is a
    // separate key in the object but the same task once case is ignored. Comparing each key with
    // all others would be slow at this size.
    revisions.set("00000000-0000-4000-8000-00000000270F", "r");
    // The temp: group makes expected_revision unnecessary, so its absence can't be what refuses
    // the operation.
    const JSONArray remove{AgentJSON::object(
        {{"type", "delete_group"}, {"op_id", "d1"}, {"group_id", "temp:g"}, {"task_revisions", revisions}})};
    expectOutcome(failureOf(remove), "Duplicate normalized task UUIDs");
}

TEST(TaskChangeSchemaValidate, TextThatIsNotUTF8) {
    // Each ill-formed byte counts as one character.
    expectOutcome(failureOf(JSONArray{createGroup(std::string(65, '\xC3'))}), unknown);
    // A lone continuation byte must count too. A counter that skips continuation bytes would see
    // zero characters here and accept the 65 bytes.
    expectOutcome(failureOf(JSONArray{createGroup(std::string(65, '\x80'))}), unknown);
    expectOutcome(failureOf(JSONArray{createGroup(std::string(64, '\x80'))}), "");
    // Equal ill-formed ids are still duplicates, so bad bytes don't exempt an op_id from the
    // uniqueness rule.
    expectOutcome(failureOf(JSONArray{createGroup("\xFF\xFE"), createGroup("\xFF\xFE")}), unknown);
    // The ids differ in the last byte alone and must stay distinct. Replacing ill-formed bytes
    // with a common substitute character before comparing would make them equal and refuse the
    // batch.
    expectOutcome(failureOf(JSONArray{createGroup("\xFF\xFE"), createGroup("\xFF\xFD")}), "");
    // The two keys are different bad bytes, so the duplicate message must not appear. They are
    // refused afterwards because neither is a UUID.
    const JSONArray keys{
        AgentJSON::object({{"type", "delete_group"},
                           {"op_id", "d1"},
                           {"group_id", "temp:g"},
                           {"task_revisions", AgentJSON::object({{"\xC3", "r"}, {"\xFF", "r"}})}})};
    expectOutcome(failureOf(keys), "Operation d1: invalid task_revisions");
}

// ---- schema ----

const JSONArray& oneOf() {
    // The static value keeps the schema alive for the rest of the run. The array returned below,
    // and the references operationSchema hands out, point into it and would dangle if it were a
    // local variable.
    static const AgentJSON built = TaskChangeSchema::schema();
    return *built["items"]["oneOf"].array();
}

// Finds the operation by the constant in its type property, so callers don't depend on its
// position in the list.
const AgentJSON& operationSchema(std::string_view type) {
    for (const AgentJSON& op : oneOf()) {
        // The constant is tested for being a string before it is dereferenced, so an entry without
        // one is skipped.
        if (op["properties"]["type"]["const"].string() &&
            *op["properties"]["type"]["const"].string() == type) {
            return op;
        }
    }
    // A static empty value gives the caller something valid to refer to after a failed lookup. The
    // failure is recorded as non-fatal because fatal assertions can't be used in a function that
    // returns a value.
    static const AgentJSON none;
    ADD_FAILURE() << "no schema for " << type;
    return none;
}

TEST(TaskChangeSchemaSchema, TopLevelAndOperationOrder) {
    const AgentJSON built = TaskChangeSchema::schema();
    EXPECT_EQ(*built["type"].string(), "array");
    EXPECT_EQ(built["minItems"].int64(), 1);
    EXPECT_EQ(built["maxItems"].int64(), 200);
    // Besides the three keywords checked above there is just items, which makes four. The count
    // catches an added keyword that the single checks would miss.
    EXPECT_EQ(built.object()->size(), 4u);
    EXPECT_EQ(built["items"].object()->size(), 1u);

    // The names are collected in array order and compared as a list, so a missing, extra or moved
    // operation fails. The expected order is alphabetical.
    std::vector<std::string> order;
    for (const AgentJSON& op : oneOf()) order.push_back(*op["properties"]["type"]["const"].string());
    EXPECT_EQ(order, (std::vector<std::string>{"create_group", "delete_group", "move_group", "move_task",
                                               "rename_group", "update_task"}));
}

TEST(TaskChangeSchemaSchema, EveryOperationIsClosedAndRequiresItsFields) {
    // Listed as text because the order matters: validate reports the first missing field in this
    // order, so a create_group with neither field is told about temp_id before name.
    // expected_revision appears for move_task and update_task alone, while the operations on
    // groups require it conditionally.
    const std::vector<std::pair<std::string, std::string>> required = {
        {"create_group", R"(["type","op_id","temp_id","name"])"},
        {"delete_group", R"(["type","op_id","group_id"])"},
        {"move_group", R"(["type","op_id","group_id","position"])"},
        {"move_task", R"(["type","op_id","task_id","expected_revision","group_id"])"},
        {"rename_group", R"(["type","op_id","group_id","name"])"},
        {"update_task", R"(["type","op_id","task_id","expected_revision"])"},
    };
    for (const auto& [type, expected] : required) {
        SCOPED_TRACE(type);
        const AgentJSON& op = operationSchema(type);
        EXPECT_EQ(op["type"], AgentJSON("object"));
        // With additional properties off, a surplus key violates the schema, in line with validate
        // refusing one even when its value is null.
        EXPECT_EQ(op["additionalProperties"], AgentJSON(false));
        EXPECT_EQ(op["required"].text(), expected);

        // The properties are exactly the fields plus "type" and "op_id".
        std::vector<std::string> keys;
        // These keys are not sorted before the comparison, so the check also relies on the object
        // yielding its members in sorted order.
        for (const auto& member : *op["properties"].object()) keys.push_back(member.first);
        // The definitions don't list these two names, since they are common to the operations, so
        // they are added by hand.
        std::vector<std::string> fields{"op_id", "type"};
        for (const auto& field : TaskChangeSchema::definitions().at(type).fields)
            fields.push_back(field.first);
        // Needed because the two common names were put in front. For create_group, op_id, type,
        // name, temp_id becomes name, op_id, temp_id, type.
        std::sort(fields.begin(), fields.end());
        EXPECT_EQ(keys, fields);
        EXPECT_EQ(op["properties"]["op_id"].text(), R"({"maxLength":64,"minLength":1,"type":"string"})");

        // These operations take either an existing group or one created earlier in the batch, and
        // that choice decides whether a revision is required.
        const bool groupOperation = type == "rename_group" || type == "move_group" || type == "delete_group";
        EXPECT_EQ(op.object()->contains("if"), groupOperation);
        EXPECT_EQ(op.object()->contains("else"), groupOperation);
        EXPECT_EQ(op.object()->contains("anyOf"), type == "update_task");
        if (groupOperation) {
            // There is no then branch, so a group_id such as temp:g1 matches and adds no demand,
            // while a plain UUID fails the pattern and falls to else, which demands
            // expected_revision. A missing group_id would satisfy the if part as well, but the
            // required list already catches that.
            EXPECT_EQ(op["if"].text(), R"({"properties":{"group_id":{"pattern":"^temp:"}}})");
            EXPECT_EQ(op["else"].text(), R"({"required":["expected_revision"]})");
        }
    }
}

TEST(TaskChangeSchemaSchema, UpdateTaskExactly) {
    // The expectation is decoded and written out again, so its indentation doesn't count and it
    // can be laid out for reading. Long descriptions are split into adjacent literals, since a
    // line break inside a JSON string would be part of the text and is not valid there.
    const AgentJSON expected = AgentJSON::decode(
        R"({
        "type": "object", "additionalProperties": false,
        "required": ["type", "op_id", "task_id", "expected_revision"],
        "anyOf": [{"required": ["assignee_id"]}, {"required": ["checklist"]}, {"required": ["completed"]},
                  {"required": ["date"]}, {"required": ["notes"]}, {"required": ["title"]}],
        "properties": {
            "type": {"const": "update_task"},
            "op_id": {"type": "string", "minLength": 1, "maxLength": 64},
            "task_id": {"type": "string"},
            "expected_revision": {"type": "string"},
            "assignee_id": {"type": ["string", "null"]},
            "date": {"type": ["string", "null"], "description": "Real planned calendar day )"
        R"(YYYY-MM-DD, not a deadline. null clears; omission keeps the current day."},
            "title": {"type": "string", "minLength": 1, "maxLength": 4000, "description": "Nonempty )"
        R"(after trim. Omission preserves the title."},
            "notes": {"type": "string", "maxLength": 32000, "description": "Empty string clears )"
        R"(notes; null is invalid. Whole task remains limited to 32000 UTF-8 bytes."},
            "completed": {"type": "boolean"},
            "checklist": {"type": "array", "maxItems": 100, "description": "Replaces the whole )"
        R"(checklist. Preserve existing item IDs when editing; [] clears it. Omitted field )"
        R"(keeps it unchanged.",
                "items": {"type": "object", "additionalProperties": false, "required": ["text"], )"
        R"("properties": {
                    "id": {"type": "string", "format": "uuid", "description": "Optional UUID; )"
        R"(omitted IDs are generated once and preserved by request replay."},
                    "text": {"type": "string", "minLength": 1, "maxLength": 4000},
                    "isDone": {"type": "boolean", "default": false}}}}
        }})");
    // Comparing text gives a readable difference on failure. Array order still counts, so the
    // anyOf branches must stay in alphabetical order of their fields.
    EXPECT_EQ(operationSchema("update_task").text(), expected.text());
}

TEST(TaskChangeSchemaSchema, GroupFieldsExactly) {
    const AgentJSON& moveTask = operationSchema("move_task");
    // This is the group_id that admits null, which stands for the project root. The field is
    // nevertheless required, so leaving it out is an error and not a move to the root.
    EXPECT_EQ(moveTask["properties"]["group_id"].text(),
              R"({"description":"Task group UUID, temp:<temp_id> from an earlier create_group, or null )"
              R"(for project )"
              R"(root.","type":["string","null"]})");
    EXPECT_EQ(moveTask["properties"]["position"].text(), R"({"minimum":0,"type":"integer"})");
    EXPECT_EQ(moveTask["properties"]["task_id"].text(), R"({"type":"string"})");

    // Shared by the three operations below. The type is a plain string, so null is not a valid
    // group for them.
    const std::string existingGroup =
        R"({"description":"Task group UUID or temp:<temp_id> from an earlier create_group. Existing group )"
        R"(versions always refer to the original snapshot.","type":"string"})";
    for (const char* type : {"rename_group", "move_group", "delete_group"}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(operationSchema(type)["properties"]["group_id"].text(), existingGroup);
        // The property is declared without any condition. Whether it must be present is left to
        // the if and else parts.
        EXPECT_EQ(operationSchema(type)["properties"]["expected_revision"].text(), R"({"type":"string"})");
    }
    // The pattern and lengths inform the client that builds the operations. validate itself lets
    // through a temp_id such as "no spaces?".
    EXPECT_EQ(operationSchema("create_group")["properties"]["temp_id"].text(),
              R"({"maxLength":64,"minLength":1,"pattern":"^[A-Za-z0-9_-]+$","type":"string"})");
    const std::string name =
        R"({"description":"Nonempty after trim, at most 4000 UTF-8 bytes.","maxLength":4000,"minLength":1,)"
        R"("type":"string"})";
    EXPECT_EQ(operationSchema("create_group")["properties"]["name"].text(), name);
    EXPECT_EQ(operationSchema("rename_group")["properties"]["name"].text(), name);

    const AgentJSON& deleteGroup = operationSchema("delete_group")["properties"];
    // The two values are published but not enforced by validate, which accepts "explode" as
    // on_nonempty.
    EXPECT_EQ(deleteGroup["on_nonempty"].text(), R"({"enum":["root","move"],"type":"string"})");
    EXPECT_EQ(deleteGroup["destination_group_id"].text(), R"({"type":"string"})");
    // Compared with the builder's own result to show that the schema embeds it unchanged. The
    // exact wording is pinned in the next test.
    EXPECT_EQ(deleteGroup["task_revisions"], TaskChangeSchema::revisionsSchema());
}

TEST(TaskChangeSchemaSchema, ChecklistAndRevisionsExactly) {
    // The expectation goes through decode and text for the sake of layout, as in the update_task
    // test. The same checklist text is spelled out there too, so a change of wording must be made
    // in both places.
    EXPECT_EQ(TaskChangeSchema::checklistSchema().text(),
              AgentJSON::decode(R"({"type": "array", "maxItems": 100, "items": {"type": "object",
                  "additionalProperties": false, "properties": {"id": {"type": "string", "format": "uuid",
                  "description": "Optional UUID; omitted IDs are generated once and preserved by )"
                                R"(request replay."},
                  "text": {"type": "string", "minLength": 1, "maxLength": 4000},
                  "isDone": {"type": "boolean", "default": false}}, "required": ["text"]},
                  "description": "Replaces the whole checklist. Preserve existing item IDs when )"
                                R"(editing; [] clears it. Omitted field keeps it unchanged."})")
                  .text());
    EXPECT_EQ(
        TaskChangeSchema::revisionsSchema().text(),
        R"({"additionalProperties":{"type":"string"},"description":"Every live task currently left in the )"
        R"(deleted group: task UUID -> revision from the original project snapshot. Required for nonempty )"
        R"(deletion.","type":"object"})");
}

TEST(TaskChangeSchemaTables, DefinitionsAndPatchFields) {
    const auto& patch = TaskChangeSchema::patchFields();
    // The comparator is spelled out because maps with different comparator types can't be
    // compared. The table gives plain types, so date and assignee_id are listed as strings
    // although null is accepted for them as well.
    EXPECT_EQ(patch, (std::map<std::string, std::string, std::less<>>{{"assignee_id", "string"},
                                                                      {"checklist", "array"},
                                                                      {"completed", "boolean"},
                                                                      {"date", "string"},
                                                                      {"notes", "string"},
                                                                      {"title", "string"}}));
    const auto& update = TaskChangeSchema::definitions().at("update_task");
    // Six patch fields plus task_id and expected_revision make eight. Together with the loop
    // below, this ties the two tables: a new patch field must be added to both.
    EXPECT_EQ(update.fields.size(), 8u);
    for (const auto& [field, type] : patch) EXPECT_EQ(update.fields.at(field), type);
    // This type name goes with the rule for whole, non-negative positions, under which 2.0 passes
    // and 1.5 or -1 does not.
    EXPECT_EQ(TaskChangeSchema::definitions().at("move_group").fields.at("position"), "integer");
    EXPECT_EQ(TaskChangeSchema::definitions().at("delete_group").fields.at("task_revisions"), "object");
    // The same limit appears as maxItems in the schema and in the text of the count message, so
    // changing it means updating those expectations as well.
    EXPECT_EQ(TaskChangeSchema::maxOperations, 200u);
}

}  // namespace
}  // namespace qivo
