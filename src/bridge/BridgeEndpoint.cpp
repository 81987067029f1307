/*
 * Derives the bridge's paths from the support folder and converts an endpoint to and from JSON.
 * Loading runs from the path through the private read to the parser; BridgeServer writes the
 * serialized form to that same path, so both directions must agree on the member names.
 */
#include "bridge/BridgeEndpoint.h"

#include "json/AgentFailure.h"
#include "json/AgentJSON.h"
#include "platform/Files.h"

namespace qivo {

std::filesystem::path BridgeEndpoint::directory(const std::filesystem::path& support) {
    return support / "MCP";
}

std::filesystem::path BridgeEndpoint::url(const std::filesystem::path& support) {
    return directory(support) / "bridge.json";
}

std::filesystem::path BridgeEndpoint::lockURL(const std::filesystem::path& support) {
    return directory(support) / "bridge.lock";
}

BridgeEndpoint BridgeEndpoint::load(const std::filesystem::path& support) {
    std::string content;
    try {
        // Looks at the item itself first (a failure to is passed on), then reads it without following
        // a link.
        content = platform::readPrivateFile(url(support));
    } catch (const platform::NotPrivateError&) {
        // Only the not-private case is translated here; other read errors leave unchanged, and
        // BridgeClient turns them all into one failure.
        throw AgentFailure("bridge_permissions", "Bridge credentials must be owned by this user and private");
    }
    return decode(content);
}

BridgeEndpoint BridgeEndpoint::decode(std::string_view json) {
    const AgentJSON value = AgentJSON::decode(json);
    if (value.object() == nullptr) throw JSONParseError("The bridge endpoint must be an object");
    const std::optional<std::int64_t> port = value["port"].int64();
    // Checked while still 64 bits wide, because the cast below would wrap: 70000 would become port
    // 4464.
    if (!port || *port < 0 || *port > 65535)
        throw JSONParseError("The bridge endpoint needs a port 0...65535");
    const std::string* token = value["token"].string();
    if (token == nullptr) throw JSONParseError("The bridge endpoint needs a token");
    return BridgeEndpoint{static_cast<std::uint16_t>(*port), *token};
}

std::string BridgeEndpoint::text() const {
    return AgentJSON::object({{"port", port}, {"token", token}}).text();
}

}  // namespace qivo
