// MCPAccessPolicy: the app's MCP settings file (MCP/access.json) and the judgement of a tool against
// it. The helper only reads the file, afresh on every call; `save` serves the settings editor.
// The file is accepted only as a regular file of this user with no group/other permission bits.
// Failures: AgentFailure ("access_unavailable", "disabled", "module_unavailable", "read_only");
// `save` may also throw std::system_error for file-system errors.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace qivo {

struct MCPModuleAccess {
    bool meetings = true;
    bool tasks = true;

    // True for the always-allowed tools, otherwise the flag of the tool's module.
    bool permits(std::string_view tool) const;
    // Throws "module_unavailable" when not permitted.
    void authorize(std::string_view tool) const;

    friend bool operator==(const MCPModuleAccess&, const MCPModuleAccess&) = default;
};

struct MCPAccessPolicy {
    int version = 1;
    bool enabled = false;
    bool allowTaskWrites = false;
    bool allowMeetingWrites = false;
    std::optional<MCPModuleAccess> modules;

    MCPAccessPolicy() = default;
    MCPAccessPolicy(bool enabled, bool allowTaskWrites, bool allowMeetingWrites,
                    std::optional<MCPModuleAccess> modules = std::nullopt)
        : enabled(enabled),
          allowTaskWrites(allowTaskWrites),
          allowMeetingWrites(allowMeetingWrites),
          modules(modules) {}

    // <support>/MCP/access.json
    static std::filesystem::path url(const std::filesystem::path& support);
    static MCPAccessPolicy load(const std::filesystem::path& from);
    void save(const std::filesystem::path& to) const;

    void authorize(std::string_view tool) const;
    MCPModuleAccess activeModules() const { return modules.value_or(MCPModuleAccess{}); }

    friend bool operator==(const MCPAccessPolicy&, const MCPAccessPolicy&) = default;
};

}  // namespace qivo
