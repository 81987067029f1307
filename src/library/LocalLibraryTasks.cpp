// The tasks document and the task cards shown to agents.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "json/AgentFailure.h"
#include "json/Base64.h"
#include "library/LocalLibrary.h"

namespace qivo {

namespace {

// Inclusive bound: a document with version 5 is read, one with version 6 fails as
// "unsupported_format".
constexpr std::int64_t maxTasksVersion = 5;

// A missing or non-text value reads as "". The view points into the value's own string, so it must
// not outlive or span a change of that value.
std::string_view textOrEmpty(const AgentJSON& value) {
    const std::string* text = value.string();
    return text != nullptr ? std::string_view(*text) : std::string_view();
}

// A deletedAt that is present but null still means live, and so does an entry that is not an
// object.
bool isDeleted(const AgentJSON& entry) {
    return entry.object() != nullptr && entry.object()->contains("deletedAt") && !entry["deletedAt"].isNull();
}

// Where an agent-made task came from: stored as Base64 of JSON under the task's exact id. Anything
// that does not decode is simply not shown.
std::optional<AgentJSON> sourceReference(const AgentJSON& document, const std::string& taskID) {
    const JSONObject* agent = document["agent"].object();
    if (agent == nullptr || agent->empty()) return std::nullopt;
    const JSONObject* sources = document["agent"]["sources"].object();
    if (sources == nullptr || sources->empty()) return std::nullopt;
    const AgentJSON* encoded = sources->find(taskID);
    if (encoded == nullptr || encoded->string() == nullptr) return std::nullopt;
    const std::optional<std::string> bytes = base64Decode(*encoded->string());
    if (!bytes) return std::nullopt;
    // Only a parse error is turned into "no source"; other exceptions pass through to the caller.
    try {
        return AgentJSON::decode(*bytes);
    } catch (const JSONParseError&) {
        return std::nullopt;
    }
}

}  // namespace

AgentJSON LocalLibrary::taskDocument(const std::optional<std::string>& bytes) {
    // Only an absent file counts as empty. Bytes that are present but hold no text still go to the
    // parser below.
    if (!bytes) {
        return AgentJSON::object({{"tasks", JSONArray()},
                                  {"projects", JSONArray()},
                                  {"groups", JSONArray()},
                                  {"assignees", JSONArray()}});
    }
    AgentJSON document;
    try {
        document = AgentJSON::decode(*bytes);
    } catch (const JSONParseError&) {
        throw AgentFailure("unavailable", "Cannot read tasks.json");
    }
    const std::optional<std::int64_t> version = document["version"].int64();
    if (document.object() == nullptr || !version || *version > maxTasksVersion ||
        document["tasks"].array() == nullptr || document["projects"].array() == nullptr) {
        throw AgentFailure("unsupported_format", "Unsupported tasks document");
    }
    return document;
}

// Works in two passes, first the ids of live projects, then the tasks that belong to them. The
// document is taken by value because the task entries are moved out of it.
std::vector<AgentJSON> LocalLibrary::tasks(AgentJSON document) const {
    // Upper-cased on both sides, so a task's projectID "ab12" finds the project stored as "AB12".
    std::set<std::string> liveProjects;
    if (const JSONArray* projects = document["projects"].array()) {
        for (const AgentJSON& project : *projects) {
            const std::string* id = project["id"].string();
            if (id != nullptr && !isDeleted(project)) liveProjects.insert(upperCased(*id));
        }
    }

    std::vector<AgentJSON> cards;
    AgentJSON* storedTasks = document.object() != nullptr ? document.object()->find("tasks") : nullptr;
    JSONArray* stored = storedTasks != nullptr ? storedTasks->array() : nullptr;
    if (stored == nullptr) return cards;
    for (AgentJSON& task : *stored) {
        if (isDeleted(task)) continue;
        const std::string project = upperCased(textOrEmpty(task["projectID"]));
        // Checked before the scope, so naming a deleted project in the scope does not bring its
        // tasks back. A task without a projectID looks up "".
        if (!liveProjects.contains(project)) continue;
        if (!taskProjects_.empty() && !taskProjects_.contains(project)) continue;

        // The revision covers the entry exactly as stored, clocks included.
        std::string revision = task.revision();
        std::optional<AgentJSON> source;
        // Must come before the move below, which takes the fields that id points into. The lookup
        // reads only the document's "agent" part, which the moves out of "tasks" leave alone.
        if (const std::string* id = task["id"].string()) source = sourceReference(document, *id);
        JSONObject card = task.object() != nullptr ? std::move(*task.object()) : JSONObject();
        card.erase("clocks");
        card.set("revision", std::move(revision));
        card.set("source_id", "local");
        if (source) card.set("source_ref", std::move(*source));
        cards.emplace_back(std::move(card));
    }

    // Keys compare as bytes, not numbers: "10" comes before "9", and a task without an orderKey
    // comes first. Tasks equal in both keys keep their stored order.
    std::stable_sort(cards.begin(), cards.end(), [](const AgentJSON& a, const AgentJSON& b) {
        const std::string_view orderA = textOrEmpty(a["orderKey"]);
        const std::string_view orderB = textOrEmpty(b["orderKey"]);
        if (orderA != orderB) return orderA < orderB;
        return textOrEmpty(a["id"]) < textOrEmpty(b["id"]);
    });
    return cards;
}

// Searches the finished cards, so a task that is deleted, in a deleted project or outside the
// scope fails just like an unknown id.
AgentJSON LocalLibrary::task(std::string_view id) const {
    const std::string wanted = upperCased(id);
    for (AgentJSON& card : tasks()) {
        const std::string* cardID = card["id"].string();
        // The card can be moved out because the list is a temporary of this loop. If ids repeat,
        // the first in sorted order wins.
        if (cardID != nullptr && upperCased(*cardID) == wanted) return std::move(card);
    }
    throw AgentFailure("not_found", "Task unavailable in this connection");
}

}  // namespace qivo
