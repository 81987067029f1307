// qivo-mcp-token: makes sure the HTTP bearer token of a client identity exists and prints the path of
// its private file (never the token), for setups without the desktop app to provision one:
//   qivo-mcp-token [--app-support PATH] IDENTITY
// The file is created once with a fresh random token and never replaced; the client reads the token
// from the file, and `qivo-mcp --http-token-identity IDENTITY` checks requests against it.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "access/MCPHTTPToken.h"
#include "cli/QivoMCP.h"
#include "json/AgentFailure.h"

namespace {

constexpr const char* usage =
    "Usage: qivo-mcp-token [--app-support PATH] IDENTITY\n"
    "Creates the HTTP token file of IDENTITY (letters, digits, \".\" and \"-\") when it is missing and\n"
    "prints its path. The token itself is never printed.\n";

int fail(std::string_view description) {
    std::fprintf(stderr, "qivo-mcp-token: %.*s\n", static_cast<int>(description.size()), description.data());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path support = qivo::QivoMCP::defaultAppSupport(qivo::QivoMCP::homeFolder());
    std::optional<std::string> identity;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (argument == "--help") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (argument == "--app-support") {
            if (++index == argc) return fail("Missing value for --app-support");
            support = argv[index];
        } else if (!identity && !argument.starts_with("--")) {
            identity = argument;
        } else {
            std::fputs(usage, stderr);
            return 1;
        }
    }
    if (!identity) {
        std::fputs(usage, stderr);
        return 1;
    }
    if (!qivo::MCPHTTPToken::isIdentity(*identity)) return fail("Invalid HTTP token identity");
    try {
        const std::filesystem::path file = qivo::MCPHTTPToken::url(support, *identity);
        qivo::MCPHTTPToken::prepare(file);
        const std::string line = file.string() + "\n";
        if (std::fputs(line.c_str(), stdout) < 0 || std::fflush(stdout) != 0)
            return fail("cannot write the path");
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    return 0;
}
