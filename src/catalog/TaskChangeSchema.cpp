/*
 * Checks a batch of task operations and builds the JSON Schema that describes the same operations.
 * Both sides read one table, definitions(): validate() walks the batch with it, and schema() turns
 * its entries into oneOf alternatives. Rules the table cannot express, such as a revision that
 * depends on the kind of group, are written twice, in validateOperation and operationSchema, and
 * have to change together. Validation throws at the first failing operation.
 */
#include "catalog/TaskChangeSchema.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "json/AgentFailure.h"
#include "json/UUID.h"
#include "platform/NFC.h"
#include "platform/Unicode.h"

namespace qivo::TaskChangeSchema {
namespace {

// operationSchema writes the same 64 as maxLength for op_id, so the two have to change together.
constexpr std::size_t maxOpIDLength = 64;
constexpr const char* unknownOperation = "Unknown operation, duplicate/long op_id, or extra operation fields";

// Counts Unicode scalar values; an ill-formed byte sequence counts as the one replacement character a
// decoder would make of it.
bool hasMoreScalarsThan(std::string_view text, std::size_t limit) {
    // A scalar takes at least one byte, so 64 bytes cannot exceed a limit of 64 and need no
    // decoding.
    if (text.size() <= limit) return false;
    // A scalar takes at most U8_MAX_LENGTH (4) bytes, so with a limit of 64, 257 bytes are already
    // too many. That leaves 65 to 256 bytes to count.
    if (text.size() > limit * U8_MAX_LENGTH) return true;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::size_t count = 0;
    // U8_FWD_1 moves i past one sequence and does not go beyond length, even if the last sequence
    // is cut off. "é" is two bytes but adds one to count.
    for (std::int32_t i = 0; i < length; ++count) U8_FWD_1(bytes, i, length);
    return count > limit;
}

// Full Unicode upper-casing without a locale, the way "task_revisions" keys are compared.
std::string upperCased(std::string_view text) {
    // ASCII is already in NFC, so this path needs neither ICU nor normalization.
    if (unicode::asciiOnly(text)) {
        std::string upper(text);
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
        return upper;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::string upper;
    icu::StringByteSink<std::string> sink(&upper);
    // Full casing can change the length, as "ß" becomes "SS", so the result goes to a new string
    // through the sink.
    icu::CaseMap::utf8ToUpper("", 0, text, sink, nullptr, status);
    // Normalizing after casing makes composed and decomposed spellings equal. If ICU reports an
    // error, the original text is normalized instead, so the key still takes part in the duplicate
    // check.
    return nfc(U_SUCCESS(status) ? upper : text);
}

// Here null is a value: for move_task a null group_id means the project root, for update_task a
// null date clears the day. Other fields refuse null, including notes, which an empty string
// clears.
bool nullable(std::string_view type, std::string_view field) {
    if (type == "move_task") return field == "group_id";
    if (type == "update_task") return field == "date" || field == "assignee_id";
    return false;
}

// A "task_revisions" map: UUID keys, string values. Keys that collide once upper-cased are refused
// first, whatever else is wrong with the map.
bool isRevisionMap(const AgentJSON& value) {
    const JSONObject* revisions = value.object();
    if (revisions == nullptr) return false;
    std::unordered_set<std::string> seen;
    seen.reserve(revisions->size());
    // A bad entry just clears this flag and the loop goes on, because a later collision must still
    // throw. {"x": 1, "ab": "r1", "AB": "r2"} gives the duplicate error, not false.
    bool valid = true;
    for (const auto& [key, revision] : *revisions) {
        if (!seen.insert(upperCased(key)).second) throw invalidArguments("Duplicate normalized task UUIDs");
        valid = valid && revision.string() != nullptr && isUUID(key);
    }
    return valid;
}

// Narrower than the JSON type names suggest: "integer" must also be nonnegative, so a position of
// -1 fails and 0 passes, and "object" means a revision map. The object case can throw through
// isRevisionMap instead of returning false.
bool hasType(const AgentJSON& value, std::string_view type) {
    if (type == "string") return value.string() != nullptr;
    if (type == "boolean") return value.boolean().has_value();
    if (type == "array") return value.array() != nullptr;
    if (type == "integer") {
        const auto n = value.int64();
        return n && *n >= 0;
    }
    if (type == "object") return isRevisionMap(value);
    return false;
}

// "type" and "op_id" are common to the operations and absent from the definitions, so they pass by
// name. The field loop in validateOperation depends on this check, as it looks types up without
// testing for a miss.
bool hasOnlyKnownKeys(const JSONObject& operation, const Definition& definition) {
    return std::all_of(operation.begin(), operation.end(), [&](const JSONObject::Member& member) {
        return member.first == "type" || member.first == "op_id" || definition.fields.contains(member.first);
    });
}

// "Operation <op_id><what><key>", the message that names the operation and the key at fault.
AgentFailure operationFailure(const std::string& opID, std::string_view what, std::string_view key) {
    std::string message = "Operation ";
    message.append(opID).append(what).append(key);
    return invalidArguments(std::move(message));
}

// Works in stages that rely on each other: shared members, known type and fields, required fields,
// value types, then rules that span fields. opIDs belongs to the whole batch, so an op_id repeated
// by a later operation is caught.
void validateOperation(const AgentJSON& operation, std::unordered_set<std::string>& opIDs) {
    const std::string& type = operation.requiringString("type");
    const std::string& opID = operation.requiringString("op_id");
    const auto entry = definitions().find(type);
    // requiringString has made sure the operation is an object.
    const JSONObject& members = *operation.object();
    // Length is tested first, so an overlong op_id is neither normalized nor stored. Ids are
    // compared in NFC: "é" as one code point and as "e" plus a combining accent are duplicates.
    // The entry test must precede the use of entry->second.
    if (hasMoreScalarsThan(opID, maxOpIDLength) || !opIDs.insert(nfc(opID)).second ||
        entry == definitions().end() || !hasOnlyKnownKeys(members, entry->second)) {
        throw invalidArguments(unknownOperation);
    }
    const Definition& definition = entry->second;

    for (const std::string& name : definition.required) {
        const AgentJSON* value = members.find(name);
        if (value == nullptr || (value->isNull() && !(type == "move_task" && name == "group_id"))) {
            throw operationFailure(opID, ": missing ", name);
        }
    }
    for (const auto& [key, value] : members) {
        if (key == "type" || key == "op_id") continue;
        // Null is judged by nullable(), other values by their type. The lookup cannot miss,
        // because hasOnlyKnownKeys has accepted the key and the two shared keys are skipped above.
        if (value.isNull() ? !nullable(type, key) : !hasType(value, definition.fields.find(key)->second)) {
            throw operationFailure(opID, ": invalid ", key);
        }
    }

    if (type != "create_group") {
        // A group created in this batch has no snapshot revision; a task moved into one still has.
        const std::string* groupID = operation["group_id"].string();
        // rename_group on "temp:a" passes without expected_revision; on another group_id it needs
        // one. move_task gets no exemption, since its group_id is the destination and the revision
        // is the task's.
        const bool batchGroup = groupID != nullptr && groupID->starts_with("temp:") && type != "move_task";
        if (!batchGroup) operation.requiringString("expected_revision");
    }
    if (members.contains("task_id")) operation.requiringID("task_id");
    if (type == "update_task") {
        const auto& patch = patchFields();
        // task_id and expected_revision are not patch fields, so an update with nothing else is
        // refused. Presence is what counts: a null date is a change.
        if (std::none_of(patch.begin(), patch.end(),
                         [&](const auto& field) { return members.contains(field.first); })) {
            throw invalidArguments("update_task requires at least one field to change");
        }
        const AgentJSON* assignee = members.find("assignee_id");
        if (assignee != nullptr && !assignee->isNull()) operation.requiringID("assignee_id");
    }
}

// A task group: a stored one or one made earlier in the batch; a move may also name the project root.
AgentJSON groupIDSchema(bool moving) {
    if (moving) {
        return AgentJSON::object(
            {{"type", AgentJSON::array({"string", "null"})},
             {"description",
              "Task group UUID, temp:<temp_id> from an earlier create_group, or null for "
              "project root."}});
    }
    return AgentJSON::object({{"type", "string"},
                              {"description",
                               "Task group UUID or temp:<temp_id> from an earlier create_group. Existing "
                               "group versions always refer to the original snapshot."}});
}

// The fields an update may patch, each with what omitting or clearing it means.
void addPatchFields(JSONObject& properties) {
    // These entries replace the bare types copied from the table, which holds one type name per
    // field and so cannot say "string or null". completed keeps its bare boolean entry.
    properties.set("assignee_id", AgentJSON::object({{"type", AgentJSON::array({"string", "null"})}}));
    properties.set("date", AgentJSON::object({{"type", AgentJSON::array({"string", "null"})},
                                              {"description",
                                               "Real planned calendar day YYYY-MM-DD, not a deadline. null "
                                               "clears; omission keeps the current day."}}));
    properties.set(
        "title", AgentJSON::object({{"type", "string"},
                                    {"minLength", 1},
                                    {"maxLength", 4000},
                                    {"description", "Nonempty after trim. Omission preserves the title."}}));
    properties.set("notes",
                   AgentJSON::object({{"type", "string"},
                                      {"maxLength", 32000},
                                      {"description",
                                       "Empty string clears notes; null is invalid. Whole task remains "
                                       "limited to 32000 UTF-8 bytes."}}));
    properties.set("checklist", checklistSchema());
}

// Starts with a bare type for each table field, then swaps in richer schemas. Fields without one,
// such as task_id, stay bare.
AgentJSON operationSchema(const std::string& name, const Definition& definition) {
    JSONObject properties;
    for (const auto& [field, type] : definition.fields) {
        properties.set(field, AgentJSON::object({{"type", type}}));
    }
    // Skips fields the operation lacks, so one list of calls serves all operations: position is
    // replaced for move_group and ignored for create_group. Without the test, the schema would
    // offer fields that hasOnlyKnownKeys refuses.
    const auto replace = [&](const char* field, AgentJSON schema) {
        if (definition.fields.contains(std::string_view(field))) properties.set(field, std::move(schema));
    };
    // The constant makes the alternatives exclusive: a value has one type, so it matches at most
    // one entry of the oneOf.
    properties.set("type", AgentJSON::object({{"const", name}}));
    properties.set("op_id", AgentJSON::object({{"type", "string"}, {"minLength", 1}, {"maxLength", 64}}));
    replace("temp_id",
            AgentJSON::object(
                {{"type", "string"}, {"minLength", 1}, {"maxLength", 64}, {"pattern", "^[A-Za-z0-9_-]+$"}}));
    replace("name", AgentJSON::object({{"type", "string"},
                                       {"minLength", 1},
                                       {"maxLength", 4000},
                                       {"description", "Nonempty after trim, at most 4000 UTF-8 bytes."}}));
    replace("group_id", groupIDSchema(name == "move_task"));
    replace("position", AgentJSON::object({{"type", "integer"}, {"minimum", 0}}));
    replace("on_nonempty",
            AgentJSON::object({{"type", "string"}, {"enum", AgentJSON::array({"root", "move"})}}));
    replace("task_revisions", revisionsSchema());
    if (name == "update_task") addPatchFields(properties);

    JSONArray required{AgentJSON("type"), AgentJSON("op_id")};
    required.insert(required.end(), definition.required.begin(), definition.required.end());
    JSONObject schema{{"type", "object"},
                      {"additionalProperties", false},
                      {"properties", std::move(properties)},
                      {"required", std::move(required)}};
    // One alternative per patch field, so at least one must be present, as in the none_of test of
    // validateOperation.
    if (name == "update_task") {
        JSONArray anyOf;
        for (const auto& field : patchFields()) {
            anyOf.push_back(AgentJSON::object({{"required", AgentJSON::array({field.first})}}));
        }
        schema.set("anyOf", std::move(anyOf));
    }
    // The schema form of the "temp:" exemption: if group_id has that prefix nothing is added,
    // otherwise expected_revision becomes required. The task operations need no condition, as
    // their table entries require the revision outright.
    if (name == "rename_group" || name == "move_group" || name == "delete_group") {
        schema.set("if",
                   AgentJSON::object(
                       {{"properties",
                         AgentJSON::object({{"group_id", AgentJSON::object({{"pattern", "^temp:"}})}})}}));
        schema.set("else", AgentJSON::object({{"required", AgentJSON::array({"expected_revision"})}}));
    }
    return schema;
}

const JSONArray& operationSchemas() {
    static const JSONArray schemas = [] {
        JSONArray all;
        for (const auto& [name, definition] : definitions()) all.push_back(operationSchema(name, definition));
        return all;
    }();
    return schemas;
}

}  // namespace

// Feeds the update_task definition, the none_of test and the anyOf list, so a new field reaches
// all three. Whether it accepts null (nullable) and any richer schema (addPatchFields) are set
// separately.
const std::map<std::string, std::string, std::less<>>& patchFields() {
    static const std::map<std::string, std::string, std::less<>> fields{
        {"title", "string"},       {"notes", "string"},      {"date", "string"},
        {"assignee_id", "string"}, {"completed", "boolean"}, {"checklist", "array"},
    };
    return fields;
}

const std::map<std::string, Definition, std::less<>>& definitions() {
    static const std::map<std::string, Definition, std::less<>> table = [] {
        Definition updateTask{{{"task_id", "string"}, {"expected_revision", "string"}},
                              {"task_id", "expected_revision"}};
        updateTask.fields.insert(patchFields().begin(), patchFields().end());
        // rename_group, move_group and delete_group list expected_revision as a field but not as
        // required, because a group made earlier in the batch has none.
        return std::map<std::string, Definition, std::less<>>{
            {"create_group", {{{"temp_id", "string"}, {"name", "string"}}, {"temp_id", "name"}}},
            {"rename_group",
             {{{"group_id", "string"}, {"expected_revision", "string"}, {"name", "string"}},
              {"group_id", "name"}}},
            {"move_group",
             {{{"group_id", "string"}, {"expected_revision", "string"}, {"position", "integer"}},
              {"group_id", "position"}}},
            {"delete_group",
             {{{"group_id", "string"},
               {"expected_revision", "string"},
               {"on_nonempty", "string"},
               {"destination_group_id", "string"},
               {"task_revisions", "object"}},
              {"group_id"}}},
            {"update_task", std::move(updateTask)},
            {"move_task",
             {{{"task_id", "string"},
               {"expected_revision", "string"},
               {"group_id", "string"},
               {"position", "integer"}},
              {"task_id", "expected_revision", "group_id"}}},
        };
    }();
    return table;
}

AgentJSON schema() {
    return AgentJSON::object({{"type", "array"},
                              {"minItems", 1},
                              {"maxItems", static_cast<std::int64_t>(maxOperations)},
                              {"items", AgentJSON::object({{"oneOf", operationSchemas()}})}});
}

const AgentJSON& checklistSchema() {
    static const AgentJSON checklist = AgentJSON::object({
        {"type", "array"},
        {"maxItems", 100},
        {"items",
         AgentJSON::object({
             {"type", "object"},
             {"additionalProperties", false},
             {"properties",
              AgentJSON::object({
                  {"id", AgentJSON::object({{"type", "string"},
                                            {"format", "uuid"},
                                            {"description",
                                             "Optional UUID; omitted IDs are generated once and preserved by "
                                             "request replay."}})},
                  {"text", AgentJSON::object({{"type", "string"}, {"minLength", 1}, {"maxLength", 4000}})},
                  {"isDone", AgentJSON::object({{"type", "boolean"}, {"default", false}})},
              })},
             {"required", AgentJSON::array({"text"})},
         })},
        {"description",
         "Replaces the whole checklist. Preserve existing item IDs when editing; [] clears it. Omitted field "
         "keeps it unchanged."},
    });
    return checklist;
}

// Stands in for the bare "object" type of task_revisions. The rules on UUID keys and colliding
// keys are enforced by isRevisionMap.
const AgentJSON& revisionsSchema() {
    static const AgentJSON revisions = AgentJSON::object({
        {"type", "object"},
        {"additionalProperties", AgentJSON::object({{"type", "string"}})},
        {"description",
         "Every live task currently left in the deleted group: task UUID -> revision from the original "
         "project snapshot. Required for nonempty deletion."},
    });
    return revisions;
}

void validate(const JSONArray& operations) {
    // An empty batch is refused too; 200 operations pass and 201 fail. The message spells out the
    // bound, so it has to follow maxOperations.
    if (operations.empty() || operations.size() > maxOperations) {
        throw invalidArguments("operations must contain 1...200 changes");
    }
    std::unordered_set<std::string> opIDs;
    opIDs.reserve(operations.size());
    for (const AgentJSON& operation : operations) validateOperation(operation, opIDs);
}

}  // namespace qivo::TaskChangeSchema
