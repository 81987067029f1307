// The six task reads, answered from tasks.json with the app closed, inside the connection's task
// scope: task projects with their groups, assignees, filtered tasks, one task, the paged project
// snapshot and the receipt of an earlier write request.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "json/AgentPage.h"
#include "json/JSONDecoder.h"
#include "platform/NFC.h"
#include "service/AgentService.h"
#include "service/ToolRoutes.h"
#include "tasks/TaskProjectSnapshot.h"

namespace qivo {

namespace {

// Present with anything but null.
bool isDeleted(const AgentJSON& entry) {
    return !entry["deletedAt"].isNull();
}

JSONArray takeArray(AgentJSON& document, std::string_view key) {
    AgentJSON* member = document.object() != nullptr ? document.object()->find(key) : nullptr;
    JSONArray* array = member != nullptr ? member->array() : nullptr;
    return array != nullptr ? std::move(*array) : JSONArray();
}

AgentJSON idAndName(const AgentJSON& entry) {
    return AgentJSON::object({{"id", entry["id"]}, {"name", entry["name"]}});
}

// The live groups of the document by the project id they name (JSON equality, a missing one counting
// as null), each list in stored order. Strings, the usual case, are found by their NFC form;
// projectID values of other kinds are few and compared one by one.
class GroupsByProject {
  public:
    explicit GroupsByProject(const JSONArray& groups) {
        for (const AgentJSON& group : groups) {
            if (isDeleted(group)) continue;
            const AgentJSON& project = group["projectID"];
            if (const std::string* text = project.string()) {
                byText_[nfc(*text)].push_back(idAndName(group));
            } else {
                others_.emplace_back(&project, idAndName(group));
            }
        }
    }

    AgentJSON rowsOf(const AgentJSON& projectID) const {
        JSONArray rows;
        if (const std::string* text = projectID.string()) {
            const auto found = byText_.find(nfc(*text));
            if (found != byText_.end()) rows = found->second;
        } else {
            for (const auto& [project, row] : others_) {
                if (*project == projectID) rows.push_back(row);
            }
        }
        return AgentJSON(std::move(rows));
    }

  private:
    std::map<std::string, JSONArray, std::less<>> byText_;
    std::vector<std::pair<const AgentJSON*, AgentJSON>> others_;
};

ToolResult listTaskProjects(const ToolCall& call) {
    const LocalLibrary& library = call.service.library();
    AgentJSON document = library.taskDocument();
    const JSONArray groups = takeArray(document, "groups");
    const GroupsByProject groupsByProject(groups);
    JSONArray rows;
    for (AgentJSON& project : takeArray(document, "projects")) {
        if (isDeleted(project)) continue;
        const std::string* id = project["id"].string();
        if (!library.taskProjects().empty() &&
            !library.taskProjects().contains(LocalLibrary::upperCased(id != nullptr ? *id : std::string()))) {
            continue;
        }
        AgentJSON projectGroups = groupsByProject.rowsOf(project["id"]);
        JSONObject row = project.object() != nullptr ? std::move(*project.object()) : JSONObject();
        row.erase("clocks");
        row.set("groups", std::move(projectGroups));
        rows.emplace_back(std::move(row));
    }
    return AgentPage::result(rows, call.arguments, call.tool);
}

ToolResult listTaskAssignees(const ToolCall& call) {
    const LocalLibrary& library = call.service.library();
    // One read: the assignees and the tasks that decide which of them a restricted connection sees
    // come from the same document.
    AgentJSON document = library.taskDocument();
    const JSONArray assignees = takeArray(document, "assignees");
    std::set<std::string, std::less<>> used;
    if (!library.taskProjects().empty()) {
        for (const AgentJSON& task : library.tasks(std::move(document))) {
            if (const std::string* assignee = task["assigneeID"].string()) used.insert(*assignee);
        }
    }
    JSONArray rows;
    for (const AgentJSON& assignee : assignees) {
        if (isDeleted(assignee)) continue;
        if (!library.taskProjects().empty()) {
            const std::string* id = assignee["id"].string();
            if (!used.contains(id != nullptr ? std::string_view(*id) : std::string_view())) continue;
        }
        rows.push_back(idAndName(assignee));
    }
    return AgentPage::result(rows, call.arguments, call.tool);
}

bool sameUpperCased(const AgentJSON& stored, const AgentJSON& wanted) {
    const std::string* text = stored.string();
    return text != nullptr && wanted.string() != nullptr &&
           LocalLibrary::upperCased(*text) == LocalLibrary::upperCased(*wanted.string());
}

ToolResult listTasks(const ToolCall& call) {
    const AgentJSON& arguments = call.arguments;
    const AgentJSON& project = arguments["project_id"];
    const AgentJSON& assignee = arguments["assignee_id"];
    const AgentJSON& completed = arguments["completed"];
    const AgentJSON& date = arguments["date"];
    JSONArray rows;
    for (AgentJSON& task : call.service.library().tasks()) {
        if (!project.isNull() && !sameUpperCased(task["projectID"], project)) continue;
        if (!assignee.isNull() && !sameUpperCased(task["assigneeID"], assignee)) continue;
        if (!completed.isNull() && !(task["isDone"] == completed)) continue;
        if (!date.isNull() && !(task["date"] == date)) continue;
        rows.push_back(std::move(task));
    }
    return AgentPage::result(rows, arguments, call.tool);
}

ToolResult getTask(const ToolCall& call) {
    return call.service.library().task(call.arguments.requiringID("task_id"));
}

// The whole snapshot is built once per document and query; the pages after the first only compare
// the bytes read again with those it was built from.
ToolResult getTaskProject(const ToolCall& call) {
    const LocalLibrary& library = call.service.library();
    TaskSnapshotCache& cache = call.service.taskSnapshots();
    std::optional<std::string> bytes = library.taskDocumentBytes();
    std::string key = TaskSnapshotCache::key(call.arguments, library.taskProjects());
    if (bytes) {
        if (const auto kept = cache.find(*bytes, key))
            return TaskProjectSnapshot::page(*kept, call.arguments);
    }
    // Read straight from the text where the tape decides it; else from the parsed document. With room
    // past the text's end (a read leaves it), the parser reads the bytes in place instead of copying
    // them.
    std::optional<TaskSnapshotCache::Snapshot> fromText;
    if (bytes) {
        if (bytes->capacity() - bytes->size() < JSONDecoder::tapePadding)
            bytes->reserve(bytes->size() + JSONDecoder::tapePadding);
        fromText =
            TaskProjectSnapshot::snapshotOfText(*bytes, call.arguments, library.taskProjects(), {}, true);
    }
    auto built = std::make_shared<const TaskSnapshotCache::Snapshot>(
        fromText ? std::move(*fromText)
                 : TaskProjectSnapshot::snapshot(LocalLibrary::taskDocument(bytes), call.arguments,
                                                 library.taskProjects()));
    if (bytes) cache.insert(std::move(*bytes), std::move(key), built);
    return TaskProjectSnapshot::page(*built, call.arguments);
}

ToolResult getTaskRequest(const ToolCall& call) {
    const LocalLibrary& library = call.service.library();
    return TaskProjectSnapshot::receipt(library.taskDocument(), call.arguments, library.taskProjects());
}

constexpr ToolRoute routes[] = {
    {"qivo_list_task_projects", listTaskProjects},
    {"qivo_list_task_assignees", listTaskAssignees},
    {"qivo_list_tasks", listTasks},
    {"qivo_get_task", getTask},
    {"qivo_get_task_project", getTaskProject},
    {"qivo_get_task_request", getTaskRequest},
};

}  // namespace

std::span<const ToolRoute> taskTools() {
    return routes;
}

}  // namespace qivo
