// BridgeEndpoint: where the running app's bridge listens and the token it wants, as published in the
// private file MCP/bridge.json of the application-support folder, and the lock MCP/bridge.lock that the
// app holds exclusively while it serves.
// Thread rules: a plain value; `load` reads the file afresh on every call.
// Failures: `load` passes through the std::system_error of a missing or unreadable file, throws
// AgentFailure "bridge_permissions" for a file that is a link, of another owner or open to group or
// others, and JSONParseError for content that is not such an object. No message holds the token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qivo {

struct BridgeEndpoint {
    std::uint16_t port;
    std::string token;

    static std::filesystem::path directory(const std::filesystem::path& support);
    static std::filesystem::path url(const std::filesystem::path& support);
    static std::filesystem::path lockURL(const std::filesystem::path& support);
    static BridgeEndpoint load(const std::filesystem::path& support);

    // {"port": 0...65535, "token": string}; other members are ignored.
    static BridgeEndpoint decode(std::string_view json);
    std::string text() const;
};

}  // namespace qivo
