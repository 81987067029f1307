/*
 * Lists the tools a connection may use and answers calls to them. A call passes the access
 * settings and the argument check, then its tool's kind sends it to the app over the bridge, to
 * the status report or to a local handler found by name. The settings are loaded for each listing
 * and each call rather than kept in the service. Forwarded tool calls carry the library's project
 * scope, and a meeting they refer to is looked up here first.
 */
#include "service/AgentService.h"

#include <set>
#include <utility>

#include "json/AgentFailure.h"
#include "json/MCPContract.h"
#include "platform/Clock.h"
#include "service/ToolRoutes.h"

namespace qivo {

namespace {

const char* const readOnlyMessage =
    "This connection is restricted to reading. Remove --read-only and reconnect to use editing allowed in "
    "Qivo Settings";
const char* const noBridgeMessage = "Enable MCP in Qivo and keep the app running";

// The scope sets are ordered by their bytes, which is the ascending character order the app expects.
AgentJSON scopeArray(const std::set<std::string>& scope) {
    JSONArray items;
    items.reserve(scope.size());
    for (const std::string& id : scope) items.emplace_back(id);
    return AgentJSON(std::move(items));
}

// Works on a copy, as the caller's arguments are const; arguments that are not an object count as
// an empty one.
AgentJSON withMember(const AgentJSON& arguments, std::string key, AgentJSON value) {
    JSONObject copy = arguments.object() != nullptr ? *arguments.object() : JSONObject{};
    copy.set(std::move(key), std::move(value));
    return AgentJSON(std::move(copy));
}

// A missing value or one of another type counts as false, so an app that does not report a switch
// is taken to have it off.
bool isTrue(const AgentJSON& value) {
    return value.boolean() == std::optional<bool>(true);
}

}  // namespace

// snapshots() dereferences its pointer unchecked, so a null option must be replaced here. The
// bridge may stay null, and its users test for that.
AgentService::AgentService(LocalLibrary library, AgentServiceOptions options)
    : library_(std::move(library)),
      bridge_(std::move(options.bridge)),
      allowTaskWrites_(options.allowTaskWrites),
      allowMeetingWrites_(options.allowMeetingWrites),
      accessFile_(std::move(options.accessFile)),
      snapshots_(options.snapshots ? std::move(options.snapshots)
                                   : std::make_shared<TranscriptSnapshotCache>()) {}

std::vector<const AgentTool*> AgentService::availableTools() const {
    // Stands as it is when there is no settings file; the connection's own switches still apply
    // below.
    MCPAccessPolicy policy(true, true, true);
    if (accessFile_) {
        try {
            policy = MCPAccessPolicy::load(*accessFile_);
        } catch (const std::exception&) {
            // Settings that can not be loaded hide all tools instead of leaving the open policy
            // above in force. A call differs: answer lets the error through.
            return {};
        }
        if (!policy.enabled) return {};
    }
    const MCPModuleAccess modules = policy.activeModules();
    std::vector<const AgentTool*> tools;
    for (const AgentTool& tool : AgentTools::all()) {
        if (!modules.permits(tool.name)) continue;
        // Both sides must agree: with task writes on in the settings but off for the connection,
        // the tool is not listed.
        if (tool.kind == ToolKind::taskChange && !(policy.allowTaskWrites && allowTaskWrites_)) {
            continue;
        }
        if (tool.kind == ToolKind::meetingChange && !(policy.allowMeetingWrites && allowMeetingWrites_)) {
            continue;
        }
        tools.push_back(&tool);
    }
    return tools;
}

AgentJSON AgentService::call(const std::string& tool, const AgentJSON& arguments, std::stop_token stop) {
    return answer(tool, arguments, std::move(stop)).merged();
}

ToolResult AgentService::answer(const std::string& tool, const AgentJSON& arguments, std::stop_token stop) {
    MCPModuleAccess modules;
    if (accessFile_) {
        const MCPAccessPolicy policy = MCPAccessPolicy::load(*accessFile_);
        // Comes before validation, so a tool the settings refuse is refused whatever its arguments
        // are.
        policy.authorize(tool);
        modules = policy.activeModules();
    }
    AgentTools::validate(tool, arguments, false);

    const AgentTool* row = AgentTools::find(tool);
    if (row == nullptr) throw AgentFailure("unknown_tool", tool);
    switch (row->kind) {
        case ToolKind::taskChange:
            return forwardTaskChange(tool, arguments, modules, stop);
        case ToolKind::meetingChange:
        case ToolKind::appRead:
            // Reads and changes share this path; the write switch is tested there only for a tool
            // that changes something.
            return forwardMeetingCall(*row, arguments, stop);
        case ToolKind::status:
            return status(modules, stop);
        case ToolKind::localRead:
            break;
    }
    const ToolHandler handler = localRoute(tool);
    if (handler == nullptr) throw AgentFailure("unknown_tool", tool);
    return handler(ToolCall{*this, tool, arguments, modules, stop});
}

AgentJSON AgentService::forwardTaskChange(const std::string& tool, const AgentJSON& arguments,
                                          MCPModuleAccess modules, std::stop_token stop) const {
    // Tested again although availableTools hides these tools: a client can call a name it was
    // never shown.
    if (!allowTaskWrites_) throw AgentFailure("read_only", readOnlyMessage);
    if (!bridge_) throw AgentFailure("app_unavailable", noBridgeMessage);
    // The lookup below is made only for what it throws; its result is dropped.
    if (const AgentJSON& source = arguments["source_ref"]; !source.isNull()) {
        if (!modules.meetings) {
            throw moduleUnavailable();
        }
        // A task may only point at a meeting this connection can see.
        library_.meeting(source.requiringID("meeting_id"));
    }
    // The allowed projects travel with the call because this method does not check the task's own
    // project.
    return bridge_->call(tool, withMember(arguments, "_task_projects", scopeArray(library_.taskProjects())),
                         stop);
}

AgentJSON AgentService::forwardMeetingCall(const AgentTool& tool, const AgentJSON& arguments,
                                           std::stop_token stop) const {
    if (tool.changes() && !allowMeetingWrites_) {
        throw AgentFailure("read_only", readOnlyMessage);
    }
    // Looked up before the bridge is tested, so a meeting out of reach gives the same failure
    // whether or not the app is connected.
    if (!arguments["meeting_id"].isNull()) library_.meeting(arguments.requiringID("meeting_id"));
    if (!bridge_) throw AgentFailure("app_unavailable", noBridgeMessage);
    return bridge_->call(
        tool.name, withMember(arguments, "_meeting_projects", scopeArray(library_.meetingProjects())), stop);
}

// A missing or failing app is part of the report, not a failure of the call; only cancellation is
// passed on from the bridge call.
AgentJSON AgentService::status(MCPModuleAccess modules, std::stop_token stop) const {
    const auto unavailable = [](const AgentFailure& failure) {
        return AgentJSON::object({{"available", false}, {"error", failure.json()}});
    };
    AgentJSON app;
    if (!bridge_) {
        app = unavailable(AgentFailure("app_unavailable", "Qivo is not connected"));
    } else {
        try {
            app = bridge_->call("qivo_get_status", AgentJSON(JSONObject{}), stop);
        } catch (const AgentFailure& failure) {
            app = unavailable(failure);
        } catch (const platform::CancelledError&) {
            // Has to be caught ahead of std::exception, or a cancelled call could be reported as
            // an unavailable app.
            throw;
        } catch (const std::exception&) {
            app = unavailable(AgentFailure("app_unavailable", "Qivo is unavailable"));
        }
    }
    // Read before app is moved into the result below. An unavailable app has no such member, so a
    // connection that allows task writes then reports them as requested but not available.
    const bool taskWrites = allowTaskWrites_ && isTrue(app["task_writes_enabled"]);
    const bool meetingWrites = allowMeetingWrites_ && isTrue(app["meeting_writes_enabled"]);
    return AgentJSON::object({
        {"source_id", "local"},
        {"contract_version", MCPContract::version},
        {"mcp_version", MCPContract::serverVersion},
        {"capabilities", MCPContract::capabilities()},
        {"search_mode", "full_scan"},
        {"app", std::move(app)},
        {"task_writes_available", taskWrites},
        {"meeting_writes_available", meetingWrites},
        {"modules", AgentJSON::object({{"meetings", modules.meetings}, {"tasks", modules.tasks}})},
        {"task_writes_requested", allowTaskWrites_},
        {"meeting_writes_requested", allowMeetingWrites_},
        {"meeting_projects", scopeArray(library_.meetingProjects())},
        {"task_projects", scopeArray(library_.taskProjects())},
    });
}

}  // namespace qivo
