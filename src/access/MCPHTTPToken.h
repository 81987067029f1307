// MCPHTTPToken: the private bearer-token files of HTTP mode, one per client identity, at
// <support>/MCP/http/<identity>.token: exactly 64 lower-case hexadecimal characters (32 random bytes),
// no newline. The helper only `load`s a token (afresh for every request); `prepare` provisions one.
// Thread rules: free functions without shared state; concurrent `prepare` calls on one file, even
// from several processes, settle on one token through an exclusive temporary file and a `link`.
// Failures: AgentFailure "access_unavailable" for a token or folder that breaks the rules; the file
// system's own errors pass through as std::system_error (generic category, the errno value).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace qivo::MCPHTTPToken {

inline constexpr std::size_t tokenLength = 64;

// Non-empty ASCII letters, digits, "." and "-": a file name that cannot leave its folder.
bool isIdentity(std::string_view identity);

// <support>/MCP/http/<identity>.token
std::filesystem::path url(const std::filesystem::path& support, std::string_view identity);

// The token of the file at from, after checking that the file is private and well formed.
std::string load(const std::filesystem::path& from);

// The token at at, creating the file (and its private folder) when there is none; an existing file
// is never replaced.
std::string prepare(const std::filesystem::path& at);

}  // namespace qivo::MCPHTTPToken
