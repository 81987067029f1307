// QivoMCP: the process entry. `run` reads the command line into StartupSettings (printing the usage
// text for --help) and then starts the chosen mode; `main` maps a failure to one line on standard
// error, "qivo-mcp: " + description, and exit status 1.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qivo {

struct StartupSettings {
    std::filesystem::path appSupport;
    std::optional<std::filesystem::path> recordingsRoot;
    std::set<std::string> meetingProjects;  // canonical upper-case UUIDs
    std::set<std::string> taskProjects;     // canonical upper-case UUIDs
    bool readOnly = false;
    bool check = false;
    std::optional<std::string> launchdSocket;
    std::optional<std::filesystem::path> tokenFile;
    std::optional<std::string> tokenIdentity;
    int idleSeconds = 300;

    friend bool operator==(const StartupSettings&, const StartupSettings&) = default;
};

// Outcome of reading the command line: settings to start with, or the usage text was requested.
struct CommandLine {
    bool help = false;
    StartupSettings settings;
};

namespace QivoMCP {

extern const char* const usageText;

// The user's home folder: $HOME, or the account's entry when it is unset.
std::filesystem::path homeFolder();
// The application-support folder used when --app-support is not given.
std::filesystem::path defaultAppSupport(const std::filesystem::path& home);

// Reads the arguments after the program path. home is the user's home folder (for the default
// application-support folder). Throws AgentFailure "invalid_arguments".
CommandLine parseCommandLine(const std::vector<std::string>& arguments, const std::filesystem::path& home);

// The recordings root when --recordings-root is not given: the folder of the app's bookmark, the
// placeholder folder (with warning set to the standard-error line) when the bookmark no longer
// resolves, or none. The bookmark is read only with loadable access settings whose meetings module is
// on and for the default application-support folder.
std::optional<std::filesystem::path> bookmarkedRecordingsRoot(const StartupSettings& settings,
                                                              const std::filesystem::path& home,
                                                              std::string& warning);

// Reads the command line and runs the chosen mode; returns normally on success.
void run(const std::vector<std::string>& arguments);

// The process entry; returns the exit status.
int main(int argc, char** argv);

}  // namespace QivoMCP
}  // namespace qivo
