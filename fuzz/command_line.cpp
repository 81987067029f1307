// QivoMCP::parseCommandLine on the input split at NUL bytes into arguments (as a process receives
// them: no argument can hold a NUL). Only "invalid_arguments" may escape; accepted settings hold
// canonical project UUIDs, an idle time in range, and HTTP settings that are complete or absent.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "cli/QivoMCP.h"

namespace {

using qivo::fuzz::require;

bool isCanonicalUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool ok = (i == 8 || i == 13 || i == 18 || i == 23)
                            ? c == '-'
                            : (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        if (!ok) return false;
    }
    return true;
}

void requireCanonical(const std::set<std::string>& projects) {
    for (const std::string& project : projects) require(isCanonicalUUID(project));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> arguments;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // An empty input is an empty command line; otherwise every NUL ends one argument and starts the next.
    for (std::size_t start = 0; size > 0;) {
        const std::size_t end = input.find('\0', start);
        arguments.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }

    qivo::CommandLine commandLine;
    const bool accepted = qivo::fuzz::succeedsOrFailsWith(
        "invalid_arguments", [&] { commandLine = qivo::QivoMCP::parseCommandLine(arguments, "/home/u"); });
    if (!accepted || commandLine.help) return 0;

    const qivo::StartupSettings& settings = commandLine.settings;
    requireCanonical(settings.meetingProjects);
    requireCanonical(settings.taskProjects);
    require(settings.idleSeconds >= 1 && settings.idleSeconds <= 86400);
    require(settings.launchdSocket.has_value() == settings.tokenFile.has_value());
    require(!(settings.check && settings.launchdSocket));
    require(!settings.tokenIdentity || settings.tokenFile);
    return 0;
}
