/*
 * Notices changes in the tool list by comparing the names of each poll with those of the poll
 * before. `start` takes the first list and hands it to a thread running `poll`; `stop` empties
 * `task_` and joins that thread.
 */
#include "mcp/ToolCatalogWatcher.h"

#include <string>
#include <vector>

#include "platform/Clock.h"

namespace qivo::mcp {

namespace {

std::vector<std::string> toolNames(const ToolService& service) {
    std::vector<std::string> names;
    for (const AgentTool* tool : service.availableTools()) names.push_back(tool->name);
    return names;
}

}  // namespace

void ToolCatalogWatcher::start(const MCPServer& server, const ToolService& service) {
    std::lock_guard lock(mutex_);
    // `task_` stays filled after `poll` has returned by itself, so only a `stop` lets a new
    // `start` through.
    if (task_) return;
    watching_ = true;
    // The first list is taken before the thread runs, so a change during the first period is still
    // noticed.
    task_.emplace([this, &server, &service, previous = toolNames(service)](std::stop_token stop) mutable {
        poll(server, service, std::move(previous), stop);
        watching_ = false;
    });
}

void ToolCatalogWatcher::poll(const MCPServer& server, const ToolService& service,
                              std::vector<std::string> previous, const std::stop_token& stop) const {
    for (;;) {
        try {
            platform::sleepFor(period_, stop);
        } catch (const platform::CancelledError&) {
            return;
        }
        std::vector<std::string> current = toolNames(service);
        if (current != previous && !server.sendNotification("notifications/tools/list_changed")) return;
        previous = std::move(current);
    }
}

void ToolCatalogWatcher::stop() {
    std::optional<std::jthread> task;
    {
        std::lock_guard lock(mutex_);
        task.swap(task_);
    }
    // The jthread's destructor cancels and joins it here, outside the lock.
}

}  // namespace qivo::mcp
