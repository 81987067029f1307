// qivo-mcp-token: makes sure the HTTP bearer token of a client identity exists and prints the path of
// its private file (never the token), for setups without the desktop app to provision one:
//   qivo-mcp-token [--app-support PATH] [--] IDENTITY
// The file is created once with a fresh random token and never replaced; the client reads the token
// from the file, and `qivo-mcp --http-token-identity IDENTITY` checks requests against it. Every
// argument that starts with "-" is an option, so a mistyped one never names a token file; an identity
// that starts with "-" comes after "--".
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "access/MCPHTTPToken.h"
#include "cli/QivoMCP.h"
#include "json/AgentFailure.h"
#include "json/MCPContract.h"

namespace {

constexpr const char* usage =
    "Usage: qivo-mcp-token [--app-support PATH] [--] IDENTITY\n"
    "Creates the HTTP token file of IDENTITY (letters, digits, \".\" and \"-\") when it is missing and\n"
    "prints its path. The token itself is never printed. An IDENTITY that starts with \"-\" comes\n"
    "after \"--\".\n"
    "\n"
    "  --app-support PATH   the application-support folder\n"
    "  --help               print this text\n"
    "  --version            print the version\n";

int fail(std::string_view description) {
    std::fprintf(stderr, "qivo-mcp-token: %.*s\n", static_cast<int>(description.size()), description.data());
    return 1;
}

int usageError() {
    std::fputs(usage, stderr);
    return 1;
}

struct Options {
    std::filesystem::path support;
    std::optional<std::string> identity;
};

// The options, or the exit status when the command line is answered (help, version) or refused.
std::variant<Options, int> parse(int argc, char** argv) {
    Options options{qivo::QivoMCP::defaultAppSupport(qivo::QivoMCP::homeFolder()), std::nullopt};
    // --help answers whatever else the command line holds, as with qivo-mcp.
    for (int index = 1; index < argc && std::string_view(argv[index]) != "--"; ++index) {
        if (std::string_view(argv[index]) == "--help") {
            std::fputs(usage, stdout);
            return 0;
        }
    }
    bool operands = false;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (operands || !argument.starts_with('-')) {
            if (options.identity) return usageError();
            options.identity = argument;
        } else if (argument == "--") {
            operands = true;
        } else if (argument == "--version") {
            std::printf("qivo-mcp-token %.*s\n", static_cast<int>(qivo::MCPContract::serverVersion.size()),
                        qivo::MCPContract::serverVersion.data());
            return 0;
        } else if (argument == "--app-support") {
            // A value that looks like an option is a forgotten one; "./-x" names such a folder.
            if (++index == argc || std::string_view(argv[index]).starts_with('-'))
                return fail("Missing value for --app-support");
            options.support = argv[index];
        } else {
            return usageError();
        }
    }
    if (!options.identity) return usageError();
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    std::variant<Options, int> parsed = parse(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const Options& options = std::get<Options>(parsed);
    if (!qivo::MCPHTTPToken::isIdentity(*options.identity)) return fail("Invalid HTTP token identity");
    try {
        const std::filesystem::path file = qivo::MCPHTTPToken::url(options.support, *options.identity);
        qivo::MCPHTTPToken::prepare(file);
        const std::string line = file.string() + "\n";
        if (std::fputs(line.c_str(), stdout) < 0 || std::fflush(stdout) != 0)
            return fail("cannot write the path");
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    return 0;
}
