#include "tasks/TaskProjectSnapshot.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "json/AgentFailure.h"
#include "json/AgentPage.h"
#include "json/Base64.h"

namespace qivo::TaskProjectSnapshot {

namespace {

// In byte order, as a JSONObject keeps its members.
constexpr std::array<std::string_view, 8> compactKeys = {"assigneeID", "date",     "groupID",   "id",
                                                         "isDone",     "orderKey", "projectID", "title"};

AgentFailure projectUnavailable() {
    return AgentFailure("not_found", "Task project unavailable in this connection");
}

std::string_view textOrEmpty(const AgentJSON& value) {
    const std::string* text = value.string();
    return text != nullptr ? std::string_view(*text) : std::string_view();
}

// Whether text, upper-cased (ASCII letters only, as identifiers are compared everywhere), is upperID.
bool equalsUpperCased(const AgentJSON& value, std::string_view upperID) {
    const std::string* text = value.string();
    if (text == nullptr || text->size() != upperID.size()) return false;
    for (std::size_t i = 0; i < upperID.size(); ++i) {
        char c = (*text)[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != upperID[i]) return false;
    }
    return true;
}

// A missing "deletedAt" reads as null: live is "absent or null".
bool isLive(const AgentJSON& entry) {
    return entry["deletedAt"].isNull();
}

bool isNonEmptyObject(const AgentJSON& entry) {
    return entry.object() != nullptr && !entry.object()->empty();
}

JSONArray* arrayMember(AgentJSON& document, std::string_view key) {
    AgentJSON* member = document.object() != nullptr ? document.object()->find(key) : nullptr;
    return member != nullptr ? member->array() : nullptr;
}

// The live entries of the project in a groups or tasks array, by "orderKey" then "id" (UTF-8 byte
// order is the order of Unicode scalar values), stable.
std::vector<AgentJSON*> liveEntries(JSONArray* entries, std::string_view projectID) {
    // The keys are looked up once per entry, not once per comparison.
    struct Keyed {
        std::string_view orderKey;
        std::string_view id;
        AgentJSON* entry;
    };
    std::vector<Keyed> kept;
    if (entries != nullptr) {
        for (AgentJSON& entry : *entries) {
            if (isNonEmptyObject(entry) && equalsUpperCased(entry["projectID"], projectID) && isLive(entry)) {
                kept.push_back({textOrEmpty(entry["orderKey"]), textOrEmpty(entry["id"]), &entry});
            }
        }
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Keyed& a, const Keyed& b) {
        return a.orderKey != b.orderKey ? a.orderKey < b.orderKey : a.id < b.id;
    });
    std::vector<AgentJSON*> ordered;
    ordered.reserve(kept.size());
    for (const Keyed& keyed : kept) ordered.push_back(keyed.entry);
    return ordered;
}

// "task-project:" and the digest of {"groups": the group cards, "project": the stored project}.
std::string pagingContext(const AgentJSON& groups, const AgentJSON& project) {
    std::string context = "task-project:";
    try {
        std::string text;
        const AgentJSON::MemberView members[] = {{"groups", groups}, {"project", project}};
        AgentJSON::appendObjectText(text, members);
        context += hash(text);
    } catch (const JSONWriteError&) {
        // No canonical text: the digest part stays empty.
    }
    return context;
}

// The task's source reference, when one is stored as Base64 under its exact id. Base64 that is not
// JSON fails the whole read (JSONParseError), unlike the task list, which leaves it out.
std::optional<AgentJSON> sourceReference(const JSONObject* sources, const AgentJSON& task) {
    const std::string* id = task["id"].string();
    if (sources == nullptr || id == nullptr) return std::nullopt;
    const AgentJSON* encoded = sources->find(*id);
    if (encoded == nullptr || encoded->string() == nullptr) return std::nullopt;
    const std::optional<std::string> bytes = base64Decode(*encoded->string());
    if (!bytes) return std::nullopt;
    return AgentJSON::decode(*bytes);
}

const JSONObject* nonEmptyObject(const AgentJSON& value) {
    const JSONObject* object = value.object();
    return object != nullptr && !object->empty() ? object : nullptr;
}

// The entry revision: the canonical text is written into a buffer kept per thread, as a snapshot
// hashes thousands of entries.
std::string revisionOf(const AgentJSON& entry) {
    thread_local std::string text;
    text.clear();
    try {
        entry.appendText(text);
    } catch (const JSONWriteError&) {
        return {};
    }
    std::string digest = hash(text);
    // A buffer grown by one huge entry is not kept.
    if (text.capacity() > (std::size_t{1} << 20)) std::string().swap(text);
    return digest;
}

}  // namespace

AgentJSON card(const AgentJSON& entry, bool compact) {
    return card(AgentJSON(entry), compact);
}

AgentJSON card(AgentJSON&& entry, bool compact) {
    std::string revision = revisionOf(entry);
    JSONObject* stored = entry.object();
    JSONObject fields;
    if (stored != nullptr && compact) {
        fields.reserve(compactKeys.size() + 1);
        // Both key lists are in byte order: one walk over the stored members finds every compact key.
        std::size_t next = 0;
        for (const auto& [key, value] : *stored) {
            while (next < compactKeys.size() && compactKeys[next] < key) ++next;
            if (next == compactKeys.size()) break;
            if (compactKeys[next] != key) continue;
            // The walk is over keys only; the value is moved out of an entry no longer needed.
            fields.set(std::string(key), std::move(*const_cast<AgentJSON*>(&value)));
            ++next;
        }
    } else if (stored != nullptr) {
        fields = std::move(*stored);
        fields.erase("clocks");
    }
    fields.set("revision", std::move(revision));
    return AgentJSON(std::move(fields));
}

Snapshot snapshot(AgentJSON document, const AgentJSON& arguments, const std::set<std::string>& scope) {
    const std::string projectID = arguments.requiringID("project_id");
    JSONArray* projects = arrayMember(document, "projects");
    if ((!scope.empty() && !scope.contains(projectID)) || projects == nullptr) throw projectUnavailable();
    const auto found = std::find_if(projects->begin(), projects->end(), [&](const AgentJSON& project) {
        return isNonEmptyObject(project) && equalsUpperCased(project["id"], projectID) && isLive(project);
    });
    if (found == projects->end()) throw projectUnavailable();

    Snapshot snapshot;
    const std::string* fields = arguments["fields"].string();
    snapshot.fields = fields != nullptr ? *fields : "compact";
    if (snapshot.fields != "compact" && snapshot.fields != "full") {
        throw invalidArguments("fields must be compact or full");
    }
    const bool compact = snapshot.fields == "compact";

    JSONArray groups;
    for (AgentJSON* group : liveEntries(arrayMember(document, "groups"), projectID)) {
        groups.push_back(card(std::move(*group), false));
    }
    snapshot.groups = AgentJSON(std::move(groups));
    const std::string context = pagingContext(snapshot.groups, *found);
    snapshot.project = card(std::move(*found), false);

    const JSONObject* sources = nullptr;
    if (!compact && nonEmptyObject(document["agent"]) != nullptr) {
        sources = nonEmptyObject(document["agent"]["sources"]);
    }
    const std::vector<AgentJSON*> tasks = liveEntries(arrayMember(document, "tasks"), projectID);
    snapshot.cards.reserve(tasks.size());
    for (AgentJSON* task : tasks) {
        if ((*task)["isDone"].boolean() == true) {
            ++snapshot.completedCount;
        } else {
            ++snapshot.openCount;
        }
        std::optional<AgentJSON> source = sourceReference(sources, *task);
        AgentJSON taskCard = card(std::move(*task), compact);
        if (source) taskCard.object()->set("source_ref", std::move(*source));
        snapshot.cards.push_back(std::move(taskCard));
    }
    snapshot.identity = AgentPage::identity(snapshot.cards, arguments, context);
    return snapshot;
}

AgentJSON page(const Snapshot& snapshot, const AgentJSON& arguments) {
    const bool limited = arguments.object() != nullptr && arguments.object()->contains("limit");
    // Paging reads only these two members.
    const AgentJSON paging = AgentJSON::object(
        {{"cursor", arguments["cursor"]}, {"limit", limited ? arguments["limit"] : AgentJSON(defaultLimit)}});
    AgentJSON result = AgentPage::resultWithIdentity(snapshot.cards, paging, snapshot.identity);
    JSONObject& members = *result.object();
    const bool complete = members["next_cursor"].isNull();
    members.set("complete", complete);
    members.set("completed_count", snapshot.completedCount);
    members.set("fields", snapshot.fields);
    members.set("groups", snapshot.groups);
    members.set("open_count", snapshot.openCount);
    members.set("project", snapshot.project);
    return result;
}

AgentJSON result(AgentJSON document, const AgentJSON& arguments, const std::set<std::string>& scope) {
    return page(snapshot(std::move(document), arguments, scope), arguments);
}

AgentJSON receipt(const AgentJSON& document, const AgentJSON& arguments, const std::set<std::string>& scope) {
    const std::string projectID = arguments.requiringID("project_id");
    const std::string& requestID = arguments.requiringString("request_id");
    if (!scope.empty() && !scope.contains(projectID)) {
        throw AgentFailure("not_found", "Request unavailable in this connection");
    }

    AgentJSON notRecorded = AgentJSON::object(
        {{"request_id", requestID}, {"retry_same_request", true}, {"status", "not_recorded"}});
    if (nonEmptyObject(document["agent"]) == nullptr) return notRecorded;
    const JSONObject* receipts = document["agent"]["receipts"].object();
    const AgentJSON* encoded = receipts != nullptr ? receipts->find(requestID) : nullptr;
    if (encoded == nullptr || encoded->string() == nullptr) return notRecorded;
    const std::optional<std::string> bytes = base64Decode(*encoded->string());
    if (!bytes) return notRecorded;

    const AgentJSON stored = AgentJSON::decode(*bytes);
    const AgentJSON& outcome = stored["result"];
    if (outcome.object() != nullptr) {
        for (const AgentJSON* project :
             {&outcome["project_id"], &outcome["task"]["projectID"], &outcome["group"]["projectID"]}) {
            if (project->string() == nullptr) continue;
            if (equalsUpperCased(*project, projectID)) {
                return AgentJSON::object(
                    {{"request_id", requestID}, {"result", outcome}, {"status", "applied"}});
            }
            break;
        }
    }
    throw AgentFailure("not_found", "Request unavailable in this project");
}

}  // namespace qivo::TaskProjectSnapshot
