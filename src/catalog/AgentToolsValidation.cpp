// Argument validation against the catalog. The steps run in a fixed order because the first failure is
// the one reported, and agents rely on the message naming the key at fault.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/AgentTools.h"
#include "catalog/TaskChangeSchema.h"
#include "json/AgentFailure.h"
#include "json/UUID.h"
#include "platform/Dates.h"

namespace qivo::AgentTools {
namespace {

// Keys that accept null to clear an optional value.
constexpr std::array<std::string_view, 4> nullableKeys{"date", "group_id", "assignee_id", "folder_id"};

// Checked in this order, so the reported key does not depend on the arguments' member order.
constexpr std::array<std::string_view, 8> identifierKeys{"meeting_id",    "session_id", "task_id",
                                                         "project_id",    "group_id",   "assignee_id",
                                                         "generation_id", "folder_id"};

bool isNullable(std::string_view key) {
    return std::ranges::find(nullableKeys, key) != nullableKeys.end();
}

bool hasType(const AgentJSON& value, std::string_view type) {
    if (type == "string") return value.string() != nullptr;
    if (type == "number") return value.number().has_value();
    // int64() is exactly the integer rule: finite, whole, magnitude below 2^63.
    if (type == "integer") return value.int64().has_value();
    if (type == "boolean") return value.boolean().has_value();
    if (type == "array") return value.array() != nullptr;
    if (type == "object") return value.object() != nullptr;
    return false;
}

std::optional<std::string> uuidOf(const AgentJSON& value) {
    const std::string* text = value.string();
    return text ? canonicalUUID(*text) : std::nullopt;
}

AgentFailure failure(std::string_view prefix, std::string_view key, std::string_view suffix = {}) {
    std::string message;
    message.reserve(prefix.size() + key.size() + suffix.size());
    message.append(prefix).append(key).append(suffix);
    return invalidArguments(std::move(message));
}

}  // namespace

void validate(std::string_view toolName, const AgentJSON& arguments, bool internalKeys) {
    const AgentTool* tool = find(toolName);
    const JSONObject* args = arguments.object();
    if (tool == nullptr || args == nullptr)
        throw invalidArguments("Unknown tool or arguments are not an object");

    for (const std::string& key : tool->required) {
        const AgentJSON* value = args->find(key);
        // A null date is how qivo_set_task_date removes the planned day.
        const bool nullAllowed = tool->name == "qivo_set_task_date" && key == "date";
        if (value == nullptr || (value->isNull() && !nullAllowed)) throw failure("Missing ", key);
    }

    for (const auto& [key, value] : *args) {
        if (internalKeys && (key == "_task_projects" || key == "_meeting_projects")) continue;
        auto property = tool->properties.find(key);
        if (property == tool->properties.end()) throw failure("Unknown argument: ", key);
        if (value.isNull() && isNullable(key)) continue;
        if (!hasType(value, property->second)) {
            throw failure("Invalid type for ", key, ": expected " + property->second);
        }
    }

    for (std::string_view key : identifierKeys) {
        const AgentJSON* value = args->find(key);
        if (value == nullptr || value->isNull()) continue;
        if (!uuidOf(*value)) throw failure("Invalid UUID: ", key);
    }

    if (tool->name == "qivo_apply_task_changes") {
        if (const JSONArray* operations = arguments["operations"].array())
            TaskChangeSchema::validate(*operations);
    }

    if (const JSONArray* ids = arguments["meeting_ids"].array()) {
        std::optional<std::string> first;
        std::optional<std::string> second;
        if (ids->size() == 2) {
            first = uuidOf((*ids)[0]);
            second = uuidOf((*ids)[1]);
        }
        if (!first || !second || *first == *second) {
            throw invalidArguments("meeting_ids must hold two different meeting UUIDs");
        }
    }

    for (std::string_view key : {"after", "before"}) {
        const std::string* text = arguments[key].string();
        if (text != nullptr && !date(*text)) throw failure("", key, " must be ISO 8601 with timezone");
    }
}

}  // namespace qivo::AgentTools
