// AgentService: the tool service. It decides which catalog tools a connection may see, checks every
// call (access settings, then argument validation) and answers it from the library on disk or
// forwards it to the running app over the bridge. Writes are gated twice: by the app's settings file
// and by the connection's own switches (--read-only).
// Thread rules: an immutable value after construction (but for the snapshot caches, which lock on their
// own); calls may run concurrently from any thread.
// Failures: `call` throws AgentFailure for refusals; errors of other kinds (an unreadable library
// document) pass through for the MCP layer to report; a cancelled wait throws platform::CancelledError.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/MCPAccessPolicy.h"
#include "library/LocalLibrary.h"
#include "service/ToolService.h"
#include "tasks/TaskSnapshotCache.h"
#include "transcript/TranscriptSnapshotCache.h"

namespace qivo {

// What a service is built with besides its library; the defaults are a connection that may only read,
// applies no settings file and has no app.
struct AgentServiceOptions {
    // Null: no app to forward to.
    std::shared_ptr<AgentBackend> bridge = nullptr;
    // The connection's own switches (--read-only clears both).
    bool allowTaskWrites = false;
    bool allowMeetingWrites = false;
    // None: no settings are applied.
    std::optional<std::filesystem::path> accessFile = std::nullopt;
    // The process's one transcript snapshot cache; null: a cache of the service's own.
    std::shared_ptr<TranscriptSnapshotCache> snapshots = nullptr;
};

class AgentService final : public ToolService {
  public:
    explicit AgentService(LocalLibrary library, AgentServiceOptions options = {});

    const LocalLibrary& library() const noexcept { return library_; }
    bool allowTaskWrites() const noexcept { return allowTaskWrites_; }
    bool allowMeetingWrites() const noexcept { return allowMeetingWrites_; }
    // Null when there is no app to forward to.
    AgentBackend* bridge() const noexcept { return bridge_.get(); }
    // The mutable parts, shared by every call and locked on their own.
    TranscriptSnapshotCache& snapshots() const noexcept { return *snapshots_; }
    // Task project snapshots kept for the next page of an unchanged document.
    TaskSnapshotCache& taskSnapshots() const noexcept { return *taskSnapshots_; }

    std::vector<const AgentTool*> availableTools() const override;
    AgentJSON call(const std::string& tool, const AgentJSON& arguments, std::stop_token stop) override;
    ToolResult answer(const std::string& tool, const AgentJSON& arguments, std::stop_token stop) override;

  private:
    AgentJSON forwardTaskChange(const std::string& tool, const AgentJSON& arguments, MCPModuleAccess modules,
                                std::stop_token stop) const;
    AgentJSON forwardMeetingCall(const AgentTool& tool, const AgentJSON& arguments,
                                 std::stop_token stop) const;
    AgentJSON status(MCPModuleAccess modules, std::stop_token stop) const;

    LocalLibrary library_;
    std::shared_ptr<AgentBackend> bridge_;
    bool allowTaskWrites_;
    bool allowMeetingWrites_;
    std::optional<std::filesystem::path> accessFile_;
    std::shared_ptr<TranscriptSnapshotCache> snapshots_;
    std::shared_ptr<TaskSnapshotCache> taskSnapshots_ = std::make_shared<TaskSnapshotCache>();
};

}  // namespace qivo
