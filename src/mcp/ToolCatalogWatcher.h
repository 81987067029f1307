// ToolCatalogWatcher: in stdio mode, polls the service's available tools once a period (1 second) and
// sends `notifications/tools/list_changed` when the list of names changes (length or any position).
// One poll task at most: a second `start` does nothing. The task ends at `stop`, with the watcher,
// or when sending the notification fails.
// Thread rules: `start` and `stop` are serialised; the task only reads `availableTools`, which must
// be safe alongside the request handlers. The server and service must outlive the task.
// Failures: `start` throws std::system_error when no thread can be started; the task raises nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "mcp/MCPServer.h"
#include "service/ToolService.h"

namespace qivo::mcp {

class ToolCatalogWatcher {
  public:
    explicit ToolCatalogWatcher(std::chrono::nanoseconds period = std::chrono::seconds(1))
        : period_(period) {}
    ToolCatalogWatcher(const ToolCatalogWatcher&) = delete;
    ToolCatalogWatcher& operator=(const ToolCatalogWatcher&) = delete;
    ~ToolCatalogWatcher() { stop(); }

    void start(const MCPServer& server, const ToolService& service);
    // Cancels the task, if any, and waits for it to end.
    void stop();
    // Whether a task is polling (started, and not ended by stop or a failed notification).
    bool watching() const noexcept { return watching_; }

  private:
    void poll(const MCPServer& server, const ToolService& service, std::vector<std::string> previous,
              const std::stop_token& stop) const;

    const std::chrono::nanoseconds period_;
    std::mutex mutex_;
    std::atomic<bool> watching_ = false;
    std::optional<std::jthread> task_;
};

}  // namespace qivo::mcp
